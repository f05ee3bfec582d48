#include "mediapull/device_list.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/process.h"

namespace mediapull {

void device_list_deleter::operator()(device_entry* head) const {
  while (head != nullptr) {
    device_entry* next = head->next;
    delete head;
    head = next;
  }
}

void parse_device_line(const char* piece, device_entry& entry) {
  // The outcome is not examined: a piece that matches only partly, or not
  // at all, still makes an entry with what it gave; glibc cuts numbers that
  // overflow their field rather than failing.
  // NOLINTNEXTLINE(cert-err34-c)
  std::sscanf(piece, "<MuxDevice: ID %d ProdID %x Serial '%43[a-zA-Z0-9]' Location %x>", &entry.id,
              &entry.product_id, entry.serial, &entry.location);
}

bool add_device_line(device_list& head, std::string_view line, bool cut) {
  // The line feed belongs to the last piece; a line the reader cut has lost
  // its rest, and with it the pieces that rest would have made.
  std::size_t total = line.size() + (cut ? 0 : 1);
  for (std::size_t at = 0; at < total; at += device_piece) {
    char piece[device_piece + 1];
    std::size_t length = total - at < device_piece ? total - at : device_piece;
    std::size_t from_line = at + length <= line.size() ? length : line.size() - at;
    std::memcpy(piece, line.data() + at, from_line);
    if (from_line < length) piece[from_line] = '\n';
    piece[length] = '\0';

    device_entry* entry = new (std::nothrow) device_entry{};
    if (entry == nullptr) return false;
    parse_device_line(piece, *entry);
    entry->next = head.release();
    head.reset(entry);
  }
  return true;
}

int read_device_list(device_list& head, const char* const command[]) {
  head.reset();
  struct reader {
    device_list& head;
    bool out_of_memory = false;
    void operator()(std::string_view line, bool cut) {
      if (!out_of_memory && !add_device_line(head, line, cut)) out_of_memory = true;
    }
  } read_line{head};
  common::run_options options;
  options.discard_output = true;  // standard error alone, as standard output is read
  std::fflush(stdout);
  common::run_read_lines(command, read_line, options);
  return 0;
}

int list_devices(const char* const command[]) {
  device_list head;
  read_device_list(head, command);
  while (head) {
    device_entry* entry = head.release();
    head.reset(entry->next);
    std::printf("ID:%d\tProdID:0x%x\tLocation:0x%x\tSerial:%s\n", entry->id, entry->product_id,
                entry->location, entry->serial);
    delete entry;
  }
  return 0;
}

}  // namespace mediapull
