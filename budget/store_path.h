// Finding the store's file one name at a time, through directory
// descriptors, following only the symbolic links that nobody but root and
// the command's own user can have made or can change.  A link that another
// user could steer would let that user point the store at any file the
// command may write, and a rewrite by root would replace or cut it.
#pragma once

#include <climits>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace budget {

struct store_place {
  common::unique_fd directory;   // the directory that holds the store's file
  char name[NAME_MAX + 1] = {};  // the file's name there; no link when it was looked up
  char path[PATH_MAX] = {};      // the file's path, links resolved (for messages)
};

enum class walk_result {
  found,
  failed,          // errno says why: a name missing, not a directory, too long, ELOOP
  untrusted_link,  // place.path names the link
  not_a_file,      // place.path names something other than a file or a directory
};

// Whether a symbolic link, seen in a directory, can only be as root or user
// left it: both the link and the directory belong to one of them, and no one
// else may write the directory unless its sticky bit keeps them from
// renaming or removing a link that is not theirs.
bool link_is_trusted(const struct stat& link, const struct stat& directory, uid_t user);

// Walks path (absolute or relative) to the directory and name of the
// store's file, following the links that link_is_trusted allows for the
// effective user.  The file itself is not opened.
walk_result find_store(const char* path, store_place& place);

}  // namespace budget
