#include "dialbackd/queue_key.h"

#include <sys/ipc.h>

#include "dialbackd/aux.h"

namespace dialbackd {

key_t aux_queue_key() { return ftok(queue_key_file, queue_project_id); }

}  // namespace dialbackd
