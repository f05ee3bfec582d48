// Whether an open file is the root of a mount, as a file bind-mounted over
// the store's path is.  The one place that asks the kernel through statx.
#pragma once

namespace budget {

// False where the kernel cannot tell: statx missing (before Linux 4.11) or
// without the mount-root attribute (before 5.8).  Only a hint: a rewrite
// that meets the mount point anyway falls back by itself.
bool is_mount_root(int fd);

}  // namespace budget
