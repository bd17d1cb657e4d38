// Test helpers: a fresh temporary directory per test, and image files made
// from a manifest text. For the engine's tests only.
#ifndef IMAGECHECKD_CHECK_TEST_FILES_H
#define IMAGECHECKD_CHECK_TEST_FILES_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uri_path.h"

namespace imagecheckd {

// Header (format version 1, true manifest length) followed by `manifest`.
std::string image_bytes(const std::string &manifest);

// The JSON array "[item(0),item(1),...]" of `count` items.
std::string json_list(std::size_t count, const std::function<std::string(std::size_t)> &item);

// Writes `bytes` to `path`; fails the test when it cannot.
void write_file(const std::string &path, const std::string &bytes);

// A fixture that owns a fresh directory, removed with everything in it at
// the end of the test.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }
    // The directory as the one storage root, for check_image.
    std::vector<platform::UriRoot> roots() const { return {{"flash", dir_}}; }

private:
    std::string dir_;
};

}  // namespace imagecheckd

#endif
