// Small helpers for the trace facility's tests: a fresh temporary folder,
// whole-file reads and writes, and a capture of standard error.
#ifndef PLATFORM_TRACE_TESTS_TRACE_TEST_SUPPORT_H
#define PLATFORM_TRACE_TESTS_TRACE_TEST_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "temp_dir.h"

namespace trace_test {

// A new folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("trace-test") {}
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Sends standard error into a file for as long as the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string &path) : path_(path) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        std::FILE *sink = std::fopen(path.c_str(), "wb");
        if (saved_ < 0 || sink == nullptr) throw std::runtime_error("cannot capture standard error");
        dup2(fileno(sink), STDERR_FILENO);
        std::fclose(sink);
    }
    ~StderrCapture() { restore(); }
    // Stops capturing and returns what was written.
    std::string text() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

}  // namespace trace_test

#endif
