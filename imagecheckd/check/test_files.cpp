/*
 * Builds test inputs: JSON arrays, image bytes made of a header plus manifest text, and files in a
 * temporary directory that lives as long as one test.
 */
#include "test_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "image_manifest.h"

namespace imagecheckd {

std::string image_bytes(const std::string &manifest) {
    return encode_image_header(kImageFormatVersion, static_cast<uint32_t>(manifest.size())) + manifest;
}

std::string json_list(std::size_t count, const std::function<std::string(std::size_t)> &item) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) list += ',';
        list += item(i);
    }
    list += ']';
    return list;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the good() test
    // below.
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void TempDirTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "imgchk-engine-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void TempDirTest::TearDown() {
    // SetUp leaves dir_ empty when mkdtemp fails, and googletest still calls TearDown then.
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace imagecheckd
