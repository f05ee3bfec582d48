// Reading and rewriting the budget store under its lock.
//
// One exclusive flock on the store is held from before the read until the
// command has finished, so two commands at the same moment cannot overwrite
// each other's changes.  A rewrite goes to a new file that replaces the old
// one by rename, so a reader never meets a partly written store and a crash
// leaves the old or the new one whole.  Where that cannot be done the store
// is rewritten in place under the same lock (store_rewrite.h).  A command
// that waited for the lock on a file that was replaced meanwhile opens the
// new one and waits again, for no longer in all than the build's lock wait.
// A symbolic link on the store's path is followed only where no other user
// can have made or changed it (store_path.h): the file it points to is the
// one rewritten, in its own directory, which may be one that users write.
// A store with a second name (a hard link) is refused: it may be another
// file than the store.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "budget/lock_wait.h"
#include "budget/record.h"
#include "budget/store_path.h"
#include "common/unique_fd.h"

namespace budget {

struct free_deleter {
  void operator()(void* block) const { std::free(block); }
};

struct budget_store {
  const char* path = store_path;
  store_place place;      // where the file was found, by descriptor
  common::unique_fd fd;   // holds the lock while the store is open
  bool writable = false;  // whether the command's user may write the file
  int wait_ms = lock_wait_ms;  // for the lock, from the first open
  std::int32_t count = 0;
  // count + 1 records; the last is the spare one, all zero.
  std::unique_ptr<budget_record[], free_deleter> records;
};

// Opens, locks and reads the store.  On failure its message is on standard
// error and the result is 1; otherwise 0, with the lock held until the store
// is destroyed.
int store_read(budget_store& store);

// Replaces the file with count and the first count records.  0 on success;
// 1 with a message on standard error, the old file intact, otherwise.
int store_write(budget_store& store, std::int32_t count);

}  // namespace budget
