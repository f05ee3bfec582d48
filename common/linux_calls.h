// Linux calls and flags that some C libraries do not wrap or name: musl has
// no renameat2 wrapper nor RENAME_* flags, no MSG_COPY, no statx before
// 1.2.5, and no openat2 wrapper (glibc only from 2.32).  The values are the
// kernel's own (its uapi headers).  The calls go through syscall(2) even
// where the C library of the build has a wrapper: a program built against
// musl 1.2.5 must still load on the older musl of the firmware (OpenWrt
// 22.03 and Debian 12 have 1.2.3), where a wrapper's name would be an
// unresolved symbol.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if !APPLIANCE_HAVE_STATX
#include <linux/stat.h>
#endif

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1U << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1U << 1)
#endif
// A kernel built without CONFIG_CHECKPOINT_RESTORE (OpenWrt's often are)
// fails msgrcv with it (ENOSYS); callers keep a way without it.
#ifndef MSG_COPY
#define MSG_COPY 040000
#endif
// openat2(2)'s resolve flags (Linux 5.6).
#ifndef RESOLVE_NO_SYMLINKS
#define RESOLVE_NO_SYMLINKS 0x04
#endif
#ifndef RESOLVE_BENEATH
#define RESOLVE_BENEATH 0x08
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace common {

// renameat2(2) itself, on every C library.
inline int rename_at2(int from_directory, const char* from, int to_directory, const char* to,
                      unsigned flags) {
  return static_cast<int>(syscall(SYS_renameat2, from_directory, from, to_directory, to, flags));
}

// statx(2) itself (the C library's header, where it has one, gives the
// record; else the kernel's).
inline int stat_x(int directory, const char* path, int flags, unsigned mask, struct statx* info) {
  return static_cast<int>(syscall(SYS_statx, directory, path, flags, mask, info));
}

// openat2(2)'s argument, as the kernel lays it out.
struct open_how {
  unsigned long long flags;
  unsigned long long mode;
  unsigned long long resolve;
};

// openat2(2) itself; ENOSYS where the kernel (before 5.6) or the headers
// lack it.
inline int open_at2(int directory, const char* path, const open_how& how) {
#ifdef SYS_openat2
  return static_cast<int>(syscall(SYS_openat2, directory, path, &how, sizeof how));
#else
  static_cast<void>(directory);
  static_cast<void>(path);
  static_cast<void>(how);
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace common
