// The progress file: two lines, the progress as a decimal integer and a
// status text without a line feed; replaced whole at every update, and
// shared with the dump script, which is given its path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mediapull {

// The longest text a content holds (a file name of 255 characters and the
// words around it).
inline constexpr std::size_t media_progress_text = 320;

// Replaces the file at path by one holding the printf-style content: the
// content is written to a new file beside it (of the old one's mode, else
// 0666 less the umask), which then takes its place, so that a reader finds
// the old content or the new one, never an empty file.  Only a regular
// file (or nothing) at path is replaced.  False, and nothing changed, when
// path is empty, holds something else, or the file cannot be written.
bool write_progress(const char* path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The file's first number (0 when it holds none); nullopt when the file
// cannot be opened.
std::optional<float> read_progress(const char* path);

// What each of count files adds, in single precision, to reach max_progress
// from value.
float progress_step_for(std::int32_t max_progress, float value, std::int32_t count);

// The progress as the file shows it: truncated toward zero, a value beyond
// the 32-bit range clamped to its nearest limit, not-a-number as 0.
std::int32_t progress_int(float value);

}  // namespace mediapull
