// What one run of mediapull works from: filled while the command line is
// read; the dump also stores the chosen device's serial.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mediapull {

inline constexpr std::size_t uuid_size = 41;      // 40 characters and a zero
inline constexpr std::size_t setting_path_size = 128;  // 127 characters and a zero

struct settings {
  char device_uuid[uuid_size] = {};
  char dump_location[setting_path_size] = {};  // resolved path of -d
  char progress_file[setting_path_size] = {};  // resolved path of -p; empty: none
  std::int32_t max_progress = 100;
};

}  // namespace mediapull
