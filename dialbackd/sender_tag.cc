/*
 * Marks a message with its sender's process id, in the unused tail of one text field, and reads
 * that mark back. Writer and reader walk the fields in the same order with the same room test and
 * compute the check with the same function, so they agree without shared state. Type and texts
 * must be final before tagging, because the check covers them.
 */
#include "dialbackd/sender_tag.h"

#include <cstdint>
#include <cstring>

namespace dialbackd {

namespace {

// The tag: marker (4 bytes), process id (4, little-endian), check (8,
// little-endian), at the end of its field.
constexpr unsigned char marker[4] = {'d', 'b', 'S', 0x01};
constexpr std::size_t head_size = 8;
constexpr std::size_t field_count = sizeof(aux_dial_params) / field_size;

const unsigned char* record_bytes(const aux_msg& msg) {
  return reinterpret_cast<const unsigned char*>(&msg.params);
}

std::size_t tag_offset(std::size_t field) { return (field + 1) * field_size - tag_size; }

bool room_for_tag(const aux_msg& msg, std::size_t field) {
  const char* text = reinterpret_cast<const char*>(record_bytes(msg)) + field * field_size;
  // A field with no zero at all counts as field_size long, so it is passed over and never read
  // beyond its end.
  return strnlen(text, field_size) <= longest_text_beside_tag;
}

// 64-bit FNV-1a.
struct check_sum {
  std::uint64_t value = 0xcbf29ce484222325U;
  void mix(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) value = (value ^ bytes[i]) * 0x100000001b3U;
  }
};

void put_le(unsigned char* out, std::uint64_t value, std::size_t bytes) {
  // Lowest byte first whatever the host's order: 4242 (0x1092) in four bytes gives 92 10 00 00.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_le(const unsigned char* in, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

// Over the tag's head, the type, the field's place and the record but the
// tag's own bytes.
std::uint64_t tag_check(const aux_msg& msg, std::size_t field, const unsigned char* head) {
  check_sum sum;
  sum.mix(head, head_size);
  unsigned char type[8];
  // Widened to 64 bits so that the check is the same whatever the width of long.
  put_le(type, static_cast<std::uint64_t>(static_cast<std::int64_t>(msg.mtype)), sizeof type);
  sum.mix(type, sizeof type);
  const unsigned char place = static_cast<unsigned char>(field);
  sum.mix(&place, 1);
  const unsigned char* record = record_bytes(msg);
  const std::size_t start = tag_offset(field);
  sum.mix(record, start);
  // Leaving out the tag's bytes lets the sum come out equal before and after the tag is written.
  sum.mix(record + start + tag_size, aux_msg_size - start - tag_size);
  return sum.value;
}

}  // namespace

bool put_sender_tag(aux_msg& msg, int sender) {
  if (sender <= 0) return false;
  for (std::size_t field = field_count; field-- > 0;) {
    if (!room_for_tag(msg, field)) continue;
    unsigned char tag[tag_size] = {};
    std::memcpy(tag, marker, sizeof marker);
    put_le(tag + sizeof marker, static_cast<std::uint32_t>(sender), 4);
    unsigned char* at = reinterpret_cast<unsigned char*>(&msg.params) + tag_offset(field);
    put_le(tag + head_size, tag_check(msg, field, tag), 8);
    std::memcpy(at, tag, tag_size);
    return true;
  }
  return false;
}

int tagged_sender(const aux_msg& msg) {
  for (std::size_t field = field_count; field-- > 0;) {
    if (!room_for_tag(msg, field)) continue;
    const unsigned char* tag = record_bytes(msg) + tag_offset(field);
    if (std::memcmp(tag, marker, sizeof marker) != 0) continue;
    // A mismatch only rules out this field; an earlier one may still hold a valid tag.
    if (get_le(tag + head_size, 8) != tag_check(msg, field, tag)) continue;
    std::uint64_t pid = get_le(tag + sizeof marker, 4);
    // Zero is the answer for no tag, and anything above 0x7fffffff would not fit a positive int.
    if (pid == 0 || pid > 0x7fffffffU) continue;
    return static_cast<int>(pid);
  }
  return 0;
}

}  // namespace dialbackd
