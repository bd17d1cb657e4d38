// The command's messages on the error stream: "imagecheck: " and one line.
// Messages quote outside input (URIs, agent names, the agent's replies), so
// every byte of a message that is not printable ASCII is written as \xNN:
// no quoted text can end the line early, forge another message or send
// control sequences to the operator's terminal. Every part of the command
// writes its error-stream lines through here.
#ifndef TOOLS_IMAGECHECK_LOG_LINE_H
#define TOOLS_IMAGECHECK_LOG_LINE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace imagecheck {

// `text` with bytes outside 0x20..0x7e as \xNN; backslashes stay as they are.
std::string escaped_line(std::string_view text);

// Writes "imagecheck: " + escaped_line(message) + "\n" to `out` and flushes.
void print_message(std::string_view message, FILE *out = stderr);

}  // namespace imagecheck

#endif
