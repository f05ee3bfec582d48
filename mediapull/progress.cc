#include "mediapull/progress.h"

#include <cstdarg>
#include <cstdio>

#include "common/unique_fd.h"

namespace mediapull {

bool write_progress(const char* path, const char* format, ...) {
  if (path == nullptr || *path == '\0') return false;
  common::unique_file file(std::fopen(path, "we"));
  if (!file) return false;
  va_list args;
  va_start(args, format);
  std::vfprintf(file.get(), format, args);
  va_end(args);
  return true;
}

std::optional<float> read_progress(const char* path) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  common::unique_file file(std::fopen(path, "re"));
  if (!file) return std::nullopt;
  float value = 0.0f;
  // A number out of range reads as infinity, which progress_int clamps.
  // NOLINTNEXTLINE(cert-err34-c)
  if (std::fscanf(file.get(), "%f\n", &value) != 1) value = 0.0f;
  return value;
}

float progress_step_for(std::int32_t max_progress, float value, std::int32_t count) {
  return (static_cast<float>(max_progress) - value) / static_cast<float>(count);
}

std::int32_t progress_int(float value) {
  // 2^31 is exact in single precision; every float below it converts safely.
  if (value != value) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace mediapull
