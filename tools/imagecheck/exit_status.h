// Exit status of the imagecheck command. Scripts rely on these numbers; the
// command's --help text and README.md list them. Any part of the command may
// use them.
#ifndef TOOLS_IMAGECHECK_EXIT_STATUS_H
#define TOOLS_IMAGECHECK_EXIT_STATUS_H

namespace imagecheck {

constexpr int kExitCompatible = 0;     // compatible image, or the command succeeded
constexpr int kExitIncompatible = 1;   // the image lacks capabilities the device uses
constexpr int kExitCheckFailed = 2;    // status failed, or no final status in time
constexpr int kExitAgent = 3;          // agent not reached, or it refused a request
constexpr int kExitUsage = 64;         // bad command line (EX_USAGE)
constexpr int kExitInterrupted = 130;  // stopped by SIGINT or SIGTERM

}  // namespace imagecheck

#endif
