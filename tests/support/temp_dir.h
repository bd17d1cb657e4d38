// A fresh temporary folder for a unit test, removed with everything in it
// when the object goes.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// $TMPDIR, or /tmp when it names none.
inline std::string temp_base() {
    const char *base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

class TempDir {
public:
    // The folder is base/prefix-XXXXXX.
    explicit TempDir(const std::string &prefix = "test", const std::string &base = temp_base()) {
        std::string pattern = base + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes `text` to the folder's file `name` and returns its path.
    std::string write(const std::string &name, const std::string &text) const {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private:
    std::string path_;
};

}  // namespace test_support

#endif
