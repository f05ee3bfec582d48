// One media file copied from the device to the storage location.
#pragma once

#include <csignal>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

namespace mediapull {

inline constexpr int copy_done = 0;
inline constexpr int copy_failed = -1;   // reported
inline constexpr int copy_stopped = -2;  // the stop flag was seen; nothing left behind

// Variants tried for a name that is taken: "~1" up to this.
inline constexpr unsigned max_variant = 9999;

// An extension ("." and what follows the last dot, the dot not first) is
// kept whole when a name is cut or varied, if it is at most this long.
inline constexpr std::size_t max_extension = 16;

// Where the copies go.
struct copy_target {
  int directory = -1;     // open descriptor of the directory
  std::size_t room = 0;   // the most characters a name may have there: the
                          // whole path stays within 255
};

// The name a copy of name gets in target: variant 0 is the name itself,
// variant n has "~n" before its extension ("IMG_0001~1.JPG").  A name longer
// than room is cut at a character boundary (never inside a multi-byte UTF-8
// sequence), its extension kept.  False when it cannot be done (room too
// small for the extension and the variant).
bool destination_name(std::string_view name, unsigned variant, std::size_t room,
                      std::span<char> field);

// Copies the file at source (not when path_cut: its path was too long and
// names another file) into target: into a temporary file of the directory,
// which is given name, or the first free variant of it, only once it is
// complete; an existing file is never replaced.  Only a regular file of
// source_device (when given), never through a link, is copied, with mode
// 0644 exactly.  A failure is reported in the perror form "error: ..." on
// standard error and the source path on standard output, and leaves nothing
// behind.  With stop set (checked during the copy), the copy ends at once,
// leaving nothing behind, and copy_stopped is returned.
int copy_file(const char* source, bool path_cut, std::string_view name, const copy_target& target,
              std::optional<dev_t> source_device = std::nullopt,
              const volatile std::sig_atomic_t* stop = nullptr);

// Copies from one descriptor to the other until end of file: in the kernel
// when it can, else in large blocks.  0, the errno of the failed step, or
// EINTR when stop was set.
int copy_stream(int from, int to, const volatile std::sig_atomic_t* stop = nullptr);

}  // namespace mediapull
