// Singly linked lists built by putting each new entry in front, so that they
// run in the reverse order of the output they are read from.  A list owns
// its entries; each entry type has a `next` pointer.
#pragma once

#include <memory>

namespace mediapull {

template <typename Entry>
struct front_list_deleter {
  void operator()(Entry* head) const {  // frees the whole chain
    while (head != nullptr) {
      Entry* next = head->next;
      delete head;
      head = next;
    }
  }
};

template <typename Entry>
using front_list = std::unique_ptr<Entry, front_list_deleter<Entry>>;

template <typename Entry>
void push_front(front_list<Entry>& head, Entry* entry) {
  entry->next = head.release();
  head.reset(entry);
}

}  // namespace mediapull
