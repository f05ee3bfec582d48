#include "mediapull/fuse_abort.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace mediapull {

bool abort_fuse_connection(dev_t device) {
  // The control file system names each connection by the kernel's own form
  // of the device number: the major number above the low 20 bits.
  char path[96];
  std::snprintf(path, sizeof path, "%s/%lu/abort", fuse_connections,
                (static_cast<unsigned long>(major(device)) << 20) |
                    static_cast<unsigned long>(minor(device)));
  common::unique_fd abort_file(open(path, O_WRONLY | O_CLOEXEC));
  bool mounted_here = false;
  if (!abort_file && errno == ENOENT &&
      mount("fusectl", fuse_connections, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) ==
          0) {
    mounted_here = true;
    abort_file.reset(open(path, O_WRONLY | O_CLOEXEC));
  }
  bool aborted = abort_file && write(abort_file.get(), "1", 1) == 1;
  abort_file.reset();
  if (mounted_here) umount2(fuse_connections, MNT_DETACH);
  return aborted;
}

}  // namespace mediapull
