// Replays inputs through a fuzz target in the normal build, without
// libFuzzer: the same harness source linked with this main(). ctest runs it
// over the target's seed corpus and over the inputs of earlier findings, so a
// finding stays fixed and every seed keeps passing the harness's properties,
// also under GCC and the sanitizer build.
//
//   replay_<target> [--quiet-stdout] [--if-present] PATH...
//
// Each PATH is a file or a folder of files (sorted by name; names starting
// with '.' or "README" are skipped). --if-present lets the next PATH be
// missing. --quiet-stdout sends the code under test's standard output to
// /dev/null, as fuzz.sh does with -close_fd_mask=1. Exit 0 when every input
// ran; 1 when a path or a file cannot be read, a file is over 4 MiB, or no
// input was found at all. A broken property aborts the process, naming the
// input first on standard error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

constexpr std::uintmax_t kMaxInputBytes = 4u << 20;

bool skipped(const std::filesystem::path &p) {
    const std::string name = p.filename().string();
    return name.empty() || name[0] == '.' || name.rfind("README", 0) == 0;
}

bool collect(const std::filesystem::path &path, bool may_be_missing, std::vector<std::filesystem::path> *out) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) {
        if (may_be_missing) return true;
        std::fprintf(stderr, "replay: %s does not exist\n", path.c_str());
        return false;
    }
    if (!std::filesystem::is_directory(status)) {
        out->push_back(path);
        return true;
    }
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(path, ec)) {
        if (entry.is_regular_file() && !skipped(entry.path())) files.push_back(entry.path());
    }
    if (ec) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", path.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    out->insert(out->end(), files.begin(), files.end());
    return true;
}

bool read_input(const std::filesystem::path &path, std::vector<uint8_t> *bytes) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxInputBytes) {
        std::fprintf(stderr, "replay: %s: %s\n", path.c_str(), ec ? ec.message().c_str() : "larger than 4 MiB");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    bytes->resize(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char *>(bytes->data()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    bool may_be_missing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quiet-stdout") == 0) {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
            continue;
        }
        if (std::strcmp(argv[i], "--if-present") == 0) {
            may_be_missing = true;
            continue;
        }
        if (!collect(argv[i], may_be_missing, &inputs)) return 1;
        may_be_missing = false;
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no input found\n");
        return 1;
    }
    std::vector<uint8_t> bytes;
    for (const auto &path : inputs) {
        if (!read_input(path, &bytes)) return 1;
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
        // A fresh copy whose allocation is exactly the input's size (the
        // reused buffer may be larger), so that a read past the input is seen.
        std::vector<uint8_t> exact(bytes);
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    }
    std::fprintf(stderr, "replay: %zu inputs passed\n", inputs.size());
    return 0;
}
