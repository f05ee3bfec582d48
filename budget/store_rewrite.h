// The two ways the store's contents are rewritten, both under the lock that
// the caller holds on the open store.
//
// The usual way writes a new file in the store's directory and renames it
// over the store: a reader never meets a partly written store and a crash
// leaves the old or the new one whole.  Where no new file can take the
// store's place (a file bind-mounted over its path, a directory that the
// user may not write or that is read-only, a full file system) the store is
// rewritten in place through the locked descriptor, which a crash can leave
// half done.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "budget/record.h"

namespace budget {

enum class rewrite_result {
  done,
  cannot_open,   // the new file cannot keep the owner and group, or the rename is refused
  cannot_write,  // a write or fsync failed; the old contents are intact
  cannot_name,   // the unnamed new file could not be given a name
  refused,       // the directory takes no new file (read-only, no permission)
  busy,          // the rename cannot replace the store: a mount point
  no_room,       // no room for the new file (ENOSPC, EDQUOT)
};

// Writes count and the first count records to a new file in directory (a
// descriptor) with the old file's owner, group and mode, and renames it
// over name there.  Every step goes through the descriptor, so the file
// replaced is the one in the directory that was checked, wherever that
// directory is moved meanwhile.  With allow_unnamed the new file has no name
// until just before the rename (so a crash while it is written leaves
// nothing); without it, it is written under name with ".new" appended.  No
// new file is left whatever the result.
rewrite_result replace_by_rename(int directory, const char* name, const struct stat& old,
                                 const budget_record* records, std::int32_t count,
                                 bool allow_unnamed);

// Rewrites the open store fd (of old's size) with count and the records, in
// place, fsynced.  Room for a longer store is taken before any old byte is
// changed, so a full file system leaves the old contents.
rewrite_result rewrite_in_place(int fd, const struct stat& old, const budget_record* records,
                                std::int32_t count);

}  // namespace budget
