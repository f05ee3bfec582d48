// A sender's own mark on its message: who sent it, in bytes of the record
// that nobody reads.  Every field is text up to its terminating zero; the
// daemon never looks behind that zero, so the last tag_size bytes of a field
// whose text is short enough are free.  There dialback-send puts a tag: a
// marker, its process id and a check over both, the message type, the
// field's place and every other byte of the record.  Bytes that an outside
// sender leaves behind its texts (an old buffer, a copied record) pass the
// check only by a chance of one in 2^64.
//
// The tag identifies; it does not authenticate: whoever the queue admits
// can write any tag, as they can send any command.
#pragma once

#include <cstddef>

#include "dialbackd/aux.h"

namespace dialbackd {

inline constexpr std::size_t tag_size = 16;
// A field can hold the tag when its text leaves its zero before the tag.
inline constexpr std::size_t longest_text_beside_tag = field_size - tag_size - 1;

// Puts sender's tag into the last field of msg whose text leaves room (the
// last field first); the texts and their zeros stay as they are.  False,
// msg unchanged, when no field leaves room or sender is not a process id.
bool put_sender_tag(aux_msg& msg, int sender);

// The process id that a tag in msg names, or 0 when it holds none that
// passes the check.  Read before anything changes the record.
int tagged_sender(const aux_msg& msg);

}  // namespace dialbackd
