// Paths beneath a directory of untrusted media (the storage stick, whose
// files someone else may have laid out): walked from a directory
// descriptor, one plain component after another, never through a symbolic
// link, and ending only in a directory or a regular file, which is opened
// without ever blocking (a FIFO or a device there is refused, not opened).
// openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH walks a path in one
// call where the kernel has it (5.6 on); before, each step is an openat
// with O_NOFOLLOW.
//
// Paths are relative: components separated by single slashes, none empty,
// "." or "..".  Errors are the errno: ELOOP for a symbolic link on the way
// or at the end, ENOTDIR for a component on the way that is no directory,
// EISDIR for a directory where a file is asked for, EINVAL for anything
// else that is neither (a FIFO, a device, a socket) and for a path that is
// not of the form above.  failed_at, when given, gets the length of the
// path up to and including the component that failed.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace mediapull {

// Opens the directory at path beneath directory.
int open_directory_beneath(int directory, const char* path, common::unique_fd& opened,
                           std::size_t* failed_at = nullptr);

// Creates the directory at path beneath directory (its parent must be
// there): 0, or the errno of mkdir (EEXIST whatever stands there).
int make_directory_beneath(int directory, const char* path, mode_t mode,
                           std::size_t* failed_at = nullptr);

// Opens the regular file at path beneath directory with the open flags
// (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...; O_NOFOLLOW and O_CLOEXEC
// are added, O_NONBLOCK is used for the open and cleared after it unless
// asked for).  What stands at the name is looked at first, so a device
// node is never opened; ENOENT when nothing is there and O_CREAT is not
// given.
int open_file_beneath(int directory, const char* path, int flags, mode_t mode,
                      common::unique_fd& opened, std::size_t* failed_at = nullptr);

// Whether openat2 is tried at all (true at the start, false after the
// kernel refused it with ENOSYS).  The unit tests turn it off to walk
// the way of older kernels.
void beneath_use_openat2(bool use);

}  // namespace mediapull
