// The attached devices as the device-list script reports them, and -l.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace mediapull {

inline constexpr std::size_t serial_size = 44;  // 43 letters and digits and a zero

struct device_entry {
  std::int32_t id;
  std::uint32_t product_id;
  std::uint32_t location;
  char serial[serial_size];
  device_entry* next;
};

struct device_list_deleter {
  void operator()(device_entry* head) const;  // frees the whole chain
};
// A list built by putting each new entry in front: it runs in the reverse
// order of the script's output.
using device_list = std::unique_ptr<device_entry, device_list_deleter>;

// The script and its interpreter, found through the search path.
inline constexpr const char* device_list_command[] = {"python", "/usr/bin/usbmux.pyc", nullptr};

// The script's output is read in pieces of at most this many characters,
// the line feed counted; every piece yields one entry.
inline constexpr std::size_t device_piece = 127;

// Fills entry from one piece as far as the piece matches the device line
// "<MuxDevice: ID %d ProdID %x Serial '%[a-zA-Z0-9]' Location %x>"; the
// fields it does not reach keep their values.
void parse_device_line(const char* piece, device_entry& entry);

// Puts in front of head the entries that one line of output yields (the
// line without its line feed; cut when the reader dropped its rest, which
// then yields nothing).  False when memory ran out.
bool add_device_line(device_list& head, std::string_view line, bool cut);

// Sets head to the attached devices (empty when the script cannot be
// started or prints nothing); returns 0.
int read_device_list(device_list& head, const char* const command[] = device_list_command);

// -l: one line per device, from the head of the list; returns 0.
int list_devices(const char* const command[] = device_list_command);

}  // namespace mediapull
