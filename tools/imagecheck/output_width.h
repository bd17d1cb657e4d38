// The width text output is wrapped to: the terminal's when the standard
// output is one (within [kMinWidth, kMaxWidth]); off a terminal COLUMNS when
// it holds a number (the same bounds), else kNoWrap, so a pipe or a file
// gets one line per row (`imagecheck ... | grep r4` finds the whole row).
// Called by the command flows.
#ifndef TOOLS_IMAGECHECK_OUTPUT_WIDTH_H
#define TOOLS_IMAGECHECK_OUTPUT_WIDTH_H

#include <cstddef>

namespace imagecheck {

constexpr size_t kMaxWidth = 400;
constexpr size_t kNoWrap = static_cast<size_t>(1) << 30;  // wider than any cell the command prints

size_t output_width();

}  // namespace imagecheck

#endif
