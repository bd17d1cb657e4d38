// A bounded, non-blocking read of the start of a file into memory.
//
// The engine reads each input file (an image, a catalog) once, through this
// unit, and works only on the bytes it got, so a file that changes while it
// is checked cannot tear the result. The read never blocks and never reads
// more than asked: the file is opened non-blocking, must be a regular file
// (a FIFO, a device or a directory is refused), and its size is taken with
// fstat before anything is read. An image is read beneath its storage root
// (open_beneath.h): no symlink takes the read outside that root, and nothing
// but a regular file is opened at all.
//
// Pure function over the file system; safe from any thread.
#ifndef IMAGECHECKD_CHECK_FILE_SNAPSHOT_H
#define IMAGECHECKD_CHECK_FILE_SNAPSHOT_H

#include <cstdint>
#include <string>

namespace imagecheckd {

struct FileSnapshot {
    uint64_t file_size = 0;  // the size fstat gave
    std::string bytes;       // the first min(file_size, max_read) bytes
};

// Reads the first `max_read` bytes of the regular file at `path`. A file
// larger than `max_file_size` is refused. On failure returns false and puts a
// message that names the path and the reason in `error`, e.g.
// "cannot open /x: No such file or directory".
bool read_file_snapshot(const std::string &path, uint64_t max_read, uint64_t max_file_size, FileSnapshot *out,
                        std::string *error);

// The same for the file `relative` beneath the directory `root`, opened with
// open_beneath; `path` names it in messages. A path leading out of the root
// gives "<path> is refused: it leads outside its storage root <root>",
// whatever lies there; inside the root the messages are those above.
bool read_file_snapshot_beneath(const std::string &root, const std::string &relative, const std::string &path,
                                uint64_t max_read, uint64_t max_file_size, FileSnapshot *out, std::string *error);

}  // namespace imagecheckd

#endif
