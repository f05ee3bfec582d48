#include "mediapull/device_list.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/process.h"

namespace mediapull {

void parse_device_line(const char* piece, device_entry& entry) {
  // The outcome is not examined: a piece that matches only partly, or not
  // at all, still makes an entry with what it gave; glibc cuts numbers that
  // overflow their field rather than failing.  A serial is letters, digits
  // and hyphens: 40 hexadecimal digits on older devices, two groups joined
  // by a hyphen ("00008030-001A2D8E3C0A802E") on current ones.
  // NOLINTNEXTLINE(cert-err34-c)
  std::sscanf(piece, "<MuxDevice: ID %d ProdID %x Serial '%43[-a-zA-Z0-9]' Location %x>", &entry.id,
              &entry.product_id, entry.serial, &entry.location);
}

void device_reader::end_piece() {
  piece[length] = '\0';
  length = 0;
  device_entry* entry = new (std::nothrow) device_entry{};
  if (entry == nullptr) {
    out_of_memory = true;
    return;
  }
  parse_device_line(piece, *entry);
  push_front(head, entry);
}

void device_reader::operator()(std::string_view chunk, bool line_end) {
  // A piece may begin in one chunk and end in the next.
  for (char c : chunk) {
    if (out_of_memory) return;
    piece[length++] = c;
    if (length == device_piece) end_piece();
  }
  if (line_end && !out_of_memory) {
    piece[length++] = '\n';  // never past the piece: a full one has just ended
    end_piece();
  }
}

void device_reader::finish() {
  if (length > 0 && !out_of_memory) end_piece();
}

int read_device_list(device_list& head, const char* const command[],
                     common::child_watch* watch) {
  head.reset();
  device_reader reader{head};
  common::run_options options;
  options.watch = watch;
  options.discard_output = true;  // standard error alone, as standard output is read
  std::fflush(stdout);
  common::run_read_lines(command, reader, options);
  reader.finish();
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
