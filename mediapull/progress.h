// The progress file: two lines, the progress as a decimal integer and a
// status text without a line feed; rewritten whole at every update, and
// shared with the dump script, which is given its path.
#pragma once

#include <cstdint>
#include <optional>

namespace mediapull {

// Empties path and writes the printf-style content to it.  False, and
// nothing written, when path is empty or cannot be opened.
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
