#include "mediapull/name_set.h"

#include <cstdlib>
#include <cstring>

namespace mediapull {

namespace {

constexpr std::size_t first_capacity = 16 << 10;
constexpr std::size_t first_slots = 1 << 10;

std::uint64_t hash_of(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The slot that holds name, or the free slot where it would go.
std::size_t slot_of(const name_set& set, std::string_view name) {
  std::size_t mask = set.slot_count - 1;
  std::size_t at = static_cast<std::size_t>(hash_of(name)) & mask;
  const std::uint32_t* slots = set.slots.get();
  for (;;) {
    std::uint32_t offset = slots[at];
    if (offset == 0) return at;
    const char* held = set.text.get() + offset - 1;
    if (std::strlen(held) == name.size() && std::memcmp(held, name.data(), name.size()) == 0)
      return at;
    at = (at + 1) & mask;
  }
}

// Doubles the table (kept at most half full), placing every text anew.
bool grow_slots(name_set& set) {
  std::size_t grown = set.slot_count == 0 ? first_slots : set.slot_count * 2;
  if (grown > SIZE_MAX / sizeof(std::uint32_t) / 2) return false;
  std::unique_ptr<std::uint32_t, free_deleter> slots(
      static_cast<std::uint32_t*>(std::calloc(grown, sizeof(std::uint32_t))));
  if (!slots) return false;
  std::unique_ptr<std::uint32_t, free_deleter> old(set.slots.release());
  std::size_t old_count = set.slot_count;
  set.slots = std::move(slots);
  set.slot_count = grown;
  for (std::size_t i = 0; i < old_count; ++i) {
    std::uint32_t offset = old.get()[i];
    if (offset == 0) continue;
    std::string_view held(set.text.get() + offset - 1);
    set.slots.get()[slot_of(set, held)] = offset;
  }
  return true;
}

// The filter's four bits for a text: from its hash and a second one mixed
// from it.
template <typename Visit>
void filter_bits(std::string_view name, Visit visit) {
  std::uint64_t first = hash_of(name);
  std::uint64_t second = first * 0x9E3779B97F4A7C15ull;
  second ^= second >> 29;
  second |= 1;
  constexpr std::uint64_t count = name_filter::bytes * 8;
  for (std::uint64_t i = 0; i < 4; ++i) visit((first + i * second) % count);
}

}  // namespace

bool name_filter::start() {
  bits.reset(static_cast<std::uint64_t*>(std::calloc(bytes / sizeof(std::uint64_t),
                                                     sizeof(std::uint64_t))));
  return bits != nullptr;
}

void name_filter::add(std::string_view name) {
  if (!bits) return;
  std::uint64_t* words = bits.get();
  filter_bits(name, [&](std::uint64_t bit) { words[bit / 64] |= 1ull << (bit % 64); });
}

bool name_filter::may_contain(std::string_view name) const {
  if (!bits) return false;
  const std::uint64_t* words = bits.get();
  bool all = true;
  filter_bits(name, [&](std::uint64_t bit) { all = all && (words[bit / 64] >> (bit % 64) & 1) != 0; });
  return all;
}

bool name_set::contains(std::string_view name) const {
  if (slot_count == 0) return false;
  return slots.get()[slot_of(*this, name)] != 0;
}

bool name_set::add(std::string_view name) {
  if (contains(name)) return true;
  if (std::memchr(name.data(), '\0', name.size()) != nullptr) return false;
  if ((count + 1) * 2 > slot_count && !grow_slots(*this)) return false;
  std::size_t needed = name.size() + 1;
  if (size + needed > UINT32_MAX - 1) return false;
  if (size + needed > capacity) {
    std::size_t grown = capacity == 0 ? first_capacity : capacity;
    while (grown < size + needed) grown *= 2;
    char* moved = static_cast<char*>(std::realloc(text.get(), grown));
    if (moved == nullptr) return false;
    static_cast<void>(text.release());
    text.reset(moved);
    capacity = grown;
  }
  std::memcpy(text.get() + size, name.data(), name.size());
  text.get()[size + name.size()] = '\0';
  slots.get()[slot_of(*this, name)] = static_cast<std::uint32_t>(size + 1);
  size += needed;
  ++count;
  return true;
}

}  // namespace mediapull
