// The command queue's key, derived alike by the daemon and every sender.
#pragma once

#include <sys/types.h>

namespace dialbackd {

// ftok of the daemon's installed binary with the project id; -1 (errno set)
// when the key file is missing.
key_t aux_queue_key();

}  // namespace dialbackd
