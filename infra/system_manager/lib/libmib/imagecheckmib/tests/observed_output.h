// What a step of a module test wrote: its standard output, its standard
// error and its trace lines (level and text). The module hands every trace
// line to both trace channels, and observe() checks that they agree.
#ifndef IMAGECHECKMIB_TESTS_OBSERVED_OUTPUT_H
#define IMAGECHECKMIB_TESTS_OBSERVED_OUTPUT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"

namespace fake {

using TraceLine = std::pair<uint32_t, std::string>;
using Trace = std::vector<TraceLine>;

struct Observed {
    std::string out;
    std::string err;
    Trace trace;
};

template <typename Step>
Observed observe(Step &&step) {
    state().history.clear();
    state().prints.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    step();
    Observed seen;
    seen.out = testing::internal::GetCapturedStdout();
    seen.err = testing::internal::GetCapturedStderr();
    seen.trace = history_lines();
    std::vector<std::string> texts;
    for (const auto &line : seen.trace) texts.push_back(line.second);
    EXPECT_EQ(printed_lines(), texts) << "both trace channels carry the same lines";
    return seen;
}

}  // namespace fake

#endif
