// Files a deliverable creates, replaces or extends in its folders (the data
// folder and the folders below it), where others may be able to put files of
// theirs: never reached through a symbolic link, never anything but a regular
// file, so that a link planted there cannot make the program write elsewhere.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace pv {

// openat(2) with O_NOFOLLOW, O_NOCTTY and O_CLOEXEC added: a link is refused
// (ELOOP), and so is anything but a regular file (EINVAL), without waiting on
// a FIFO. A relative `path` is taken in the open folder `folder`. The
// descriptor, or -1 with errno set.
int OpenOwnFile(const std::string& path, int flags, mode_t mode = 0644, int folder = AT_FDCWD);

// Writes `content` to a new file beside `path` (created exclusively, with
// `mode`) and puts it in place: renamed over `path`, or with `replace` false
// linked to `path`, which leaves an existing file as it is and returns false.
// A reader never sees half a file. Throws std::runtime_error naming `path`.
bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode, bool replace = true);

}  // namespace pv
