// The width text output is wrapped to: the terminal's when the standard
// output is one, else COLUMNS when it holds a number, else kDefaultWidth;
// always within [kMinWidth, kMaxWidth]. Called by the command flows.
#ifndef TOOLS_IMAGECHECK_OUTPUT_WIDTH_H
#define TOOLS_IMAGECHECK_OUTPUT_WIDTH_H

#include <cstddef>

namespace imagecheck {

constexpr size_t kMaxWidth = 400;

size_t output_width();

}  // namespace imagecheck

#endif
