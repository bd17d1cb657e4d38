// A private temporary folder for a fuzz harness that needs files (images,
// storage roots, sockets, history files): made once per process under
// $TMPDIR (or /tmp) and removed with everything in it when the process
// exits normally. One thread.
#ifndef FUZZ_HARNESS_SCRATCH_DIR_H
#define FUZZ_HARNESS_SCRATCH_DIR_H

#include <string>
#include <string_view>

namespace fuzzscratch {

// The folder's absolute path; aborts when it cannot be made.
const std::string &scratch_dir();

// Writes `bytes` to `path` (created or truncated); aborts on failure.
void write_file(const std::string &path, std::string_view bytes);

}  // namespace fuzzscratch

#endif
