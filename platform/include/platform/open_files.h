// Which processes hold a file open, found through /proc: every process's descriptors
// (/proc/PID/fd) and their open flags (/proc/PID/fdinfo). Processes whose descriptors cannot be
// read (other users' without privilege, processes that ended meanwhile) are not seen.
#pragma once

#include <sys/types.h>

namespace platform {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// True when some process has the file open for writing (write-only or read-write).
bool IsOpenForWriting(const FileIdentity& file);

}  // namespace platform
