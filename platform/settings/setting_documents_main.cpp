// setting-documents man|packaged TEMPLATE OUTPUT: writes platform.conf(5)'s
// scdoc source or the packaged platform.conf (before its @VARIABLES@ are
// configured) from its template and the settings tables
// (setting_documents.h). Run by the build.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "setting_documents.h"

int main(int argc, char **argv) {
    if (argc != 4 || (std::strcmp(argv[1], "man") != 0 && std::strcmp(argv[1], "packaged") != 0)) {
        std::fprintf(stderr, "usage: setting-documents man|packaged TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "setting-documents: cannot read %s\n", argv[2]);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string document, error;
    const bool made = std::strcmp(argv[1], "man") == 0
                          ? platform::generate_man_page(text.str(), &document, &error)
                          : platform::generate_packaged_file(text.str(), &document, &error);
    if (!made) {
        std::fprintf(stderr, "setting-documents: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << document;
    out.close();
    if (!out) {
        std::fprintf(stderr, "setting-documents: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
