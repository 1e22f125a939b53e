/*
 * Tells whether any process has a given file open for writing by walking /proc. Each numeric
 * process folder's fd links are stat'ed through the link and matched by device and inode against
 * the FileIdentity. For a match, the access mode comes from the octal flags line of that
 * descriptor's fdinfo entry. Processes whose fd folder cannot be opened, such as those of other
 * users or ones that have exited, are passed over and count as not writing.
 */
#include "platform/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool IsNumber(const char* name) {
  if (*name == 0) return false;
  for (; *name != 0; ++name) {
    if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
  }
  return true;
}

// The "flags:" line of a descriptor's fdinfo, in octal; -1 when it cannot be read.
long DescriptorFlags(int fdinfoFolder, const char* descriptor) {
  UniqueFd info(::openat(fdinfoFolder, descriptor, O_RDONLY | O_CLOEXEC));
  if (!info) return -1;
  char text[256];
  // One read of at most 255 bytes, leaving room for the terminator that strstr needs.
  const ssize_t n = ::read(info.Get(), text, sizeof(text) - 1);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* flags = std::strstr(text, "flags:");
  // +6 skips "flags:"; strtol skips the blanks after it and reads base 8, so a line
  // "flags:\t0100002" has O_RDWR in its access bits.
  return flags ? std::strtol(flags + 6, nullptr, 8) : -1;
}

bool ProcessWrites(const std::string& process, const FileIdentity& file) {
  UniqueFd fdFolder(::open((process + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdFolder) return false;
  // The duplicate belongs to the DIR stream and is closed with it, while fdFolder stays open for
  // fstatat; a failed dup gives -1, fdopendir fails and the process counts as not writing.
  UniqueDir descriptors(::fdopendir(::fcntl(fdFolder.Get(), F_DUPFD_CLOEXEC, 0)));
  if (!descriptors) return false;
  UniqueFd fdinfoFolder;
  while (const dirent* entry = ::readdir(descriptors.get())) {
    if (!IsNumber(entry->d_name)) continue;
    struct stat target {};
    // Flags 0 follows the link, so the identity is that of the opened file, not of the link.
    if (::fstatat(fdFolder.Get(), entry->d_name, &target, 0) != 0) continue;
    if (target.st_dev != file.device || target.st_ino != file.inode) continue;
    // fdinfo is opened only once a match is found; if that open fails, openat on -1 fails and the
    // descriptor counts as a writer.
    if (!fdinfoFolder) fdinfoFolder.Reset(::open((process + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const long flags = DescriptorFlags(fdinfoFolder.Get(), entry->d_name);
    // A descriptor whose flags cannot be read is taken as a writer: better late than half.
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return true;
  }
  return false;
}

}  // namespace

bool IsOpenForWriting(const FileIdentity& file) {
  UniqueDir proc(::opendir("/proc"));
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (IsNumber(entry->d_name) && ProcessWrites(std::string("/proc/") + entry->d_name, file)) return true;
  }
  return false;
}

}  // namespace platform
