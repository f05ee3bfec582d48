// The attached devices as the device-list script reports them, and -l.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/process.h"
#include "mediapull/front_list.h"

namespace mediapull {

inline constexpr std::size_t serial_size = 44;  // 43 letters, digits or hyphens and a zero

struct device_entry {
  std::int32_t id;
  std::uint32_t product_id;
  std::uint32_t location;
  char serial[serial_size];
  device_entry* next;
};

// A list built by putting each new entry in front: it runs in the reverse
// order of the script's output.
using device_list = front_list<device_entry>;

// The script and its interpreter, found through the search path.
inline constexpr const char* device_list_command[] = {"python", "/usr/bin/usbmux.pyc", nullptr};

// The script's output is read in pieces of at most this many characters,
// the line feed counted; every piece yields one entry.
inline constexpr std::size_t device_piece = 127;

// Fills entry from one piece as far as the piece matches the device line
// "<MuxDevice: ID %d ProdID %x Serial '%[-a-zA-Z0-9]' Location %x>"; the
// fields it does not reach keep their values.
void parse_device_line(const char* piece, device_entry& entry);

// Reads the script's output, as the process runner hands it over, the way a
// 128-byte line buffer does: in pieces of at most device_piece characters,
// the line feed counted, a piece ending at a line feed or when it is full.
// Every piece yields an entry, put in front of head.
struct device_reader {
  device_list& head;
  char piece[device_piece + 1] = {};
  std::size_t length = 0;
  bool out_of_memory = false;  // stops the reading; the entries made stay

  void operator()(std::string_view chunk, bool line_end);
  void finish();  // the end of the output: what a last line without a line feed left

 private:
  void end_piece();
};

// Sets head to the attached devices (empty when the script cannot be
// started or prints nothing); returns 0.  With a watch, the script is
// ended when the dump is stopped.
int read_device_list(device_list& head, const char* const command[] = device_list_command,
                     common::child_watch* watch = nullptr);

// -l: one line per device, from the head of the list; returns 0.
int list_devices(const char* const command[] = device_list_command);

}  // namespace mediapull
