// A set of short texts (file names, keys of the copy record) held compactly
// for directories of a hundred thousand files: the texts one after another
// in one growing block, each with its zero, and a hash table of their
// offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "mediapull/media_list.h"

namespace mediapull {

struct name_set {
  std::unique_ptr<char, free_deleter> text;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::unique_ptr<std::uint32_t, free_deleter> slots;  // offset + 1; 0 for a free slot
  std::size_t slot_count = 0;
  std::size_t count = 0;

  // False, and nothing added, when memory runs out; true when the text is
  // there afterwards.
  bool add(std::string_view name);
  bool contains(std::string_view name) const;
};

// A set of texts of fixed size, however many are added (a filter of bits):
// it may say that it holds a text never added, never the other way round.
// For what must never be missed and may be over-counted at times, from
// input of any size.
struct name_filter {
  static constexpr std::size_t bytes = 1 << 20;
  std::unique_ptr<std::uint64_t, free_deleter> bits;

  // False when memory runs out (then nothing is held).
  bool start();
  void add(std::string_view name);
  bool may_contain(std::string_view name) const;
};

}  // namespace mediapull
