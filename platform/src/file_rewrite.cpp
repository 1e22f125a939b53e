/*
 * Reads a file whole and rewrites it atomically under an exclusive advisory lock shared by all
 * writers of that path. FileRewrite::Lock opens the path, creating it if needed, and waits on
 * flock. It then checks that the locked descriptor is still the file the path names, loads its
 * content and removes temporary files left behind by killed writers. Replace writes new content to
 * a hidden temporary file in the same folder, carries over mode and (as root) owner, fsyncs it and
 * renames it over the path, so readers see the old or the new content whole. Replace needs a
 * successful Lock first; the lock lasts as long as m_fd.
 */
#include "platform/file_rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/error.h"

namespace platform {

// Reads from the descriptor's current offset to end of file in 64 KiB blocks, retrying reads cut
// short by signals. content is cleared first, so on error it holds only what was read before the
// failure.
uint32_t ReadWholeDescriptor(int fd, std::string* content) {
  content->clear();
  char block[65536];
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    if (got == 0) return ERROR_SUCCESS;
    content->append(block, static_cast<size_t>(got));
  }
}

namespace {

// write may accept fewer bytes than asked, so the loop drops the accepted prefix and writes the
// rest; empty content succeeds without any write.
uint32_t WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t put = ::write(fd, content.data(), content.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    content.remove_prefix(static_cast<size_t>(put));
  }
  return ERROR_SUCCESS;
}

// Identity is device plus inode, so two names for one file match and a file renamed into place
// does not.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// mkostemp needs the template to end in exactly six X characters, which it overwrites in place.
constexpr std::string_view kTempSuffix = "XXXXXX";

// The temporary file sits in the target's folder so that rename stays within one filesystem.
// Example: "/etc/a/reg.reg" gives "/etc/a/.reg.reg.XXXXXX", and "a.txt" with no slash gives
// ".a.txt.XXXXXX".
std::string TempPattern(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + "." + std::string(kTempSuffix);
}

// A writer killed between making its temporary file and renaming it leaves the file behind.
// Under the writers' lock no other writer is between those steps, so every temporary file of
// the path is such a leftover.
void RemoveLeftoverTempFiles(const std::string& path) {
  const std::string pattern = TempPattern(path);
  const size_t slash = pattern.rfind('/');
  // A pattern directly under the root, "/.x.XXXXXX", has its slash at 0 and lists "/"; with no
  // slash npos + 1 wraps to 0, so the folder is "." and the prefix starts at 0.
  const std::string folder = slash == std::string::npos ? "." : pattern.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = pattern.substr(slash + 1, pattern.size() - (slash + 1) - kTempSuffix.size());
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // A leftover is the prefix (the pattern without its six X) followed by exactly six more
    // characters of any kind.
    if (name.size() == prefix.size() + kTempSuffix.size() && name.starts_with(prefix)) {
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

}  // namespace

// content is cleared even when the open fails.
uint32_t ReadWholeFile(const std::string& path, std::string* content) {
  content->clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrorFromErrno(errno);
  return ReadWholeDescriptor(fd.Get(), content);
}

// Any earlier lock held by this object is dropped first. A descriptor from a failed round is
// closed, releasing its lock, when fd goes out of scope at the end of that iteration.
uint32_t FileRewrite::Lock(const std::string& path) {
  m_fd.Reset();
  m_path = path;
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return ErrorFromErrno(errno);
    // Blocks until the writer holding the lock closes its descriptor.
    while (::flock(fd.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return ErrorFromErrno(errno);
    }
    // Another writer may have renamed a new file into place while this one waited for the lock;
    // then the locked file is an orphan and the lock protects nothing.
    struct stat locked {}, current {};
    if (::fstat(fd.Get(), &locked) != 0) return ErrorFromErrno(errno);
    if (::stat(path.c_str(), &current) != 0) {
      // The path vanished after the open, so the loop opens it again, creating it.
      if (errno == ENOENT) continue;
      return ErrorFromErrno(errno);
    }
    if (!SameFile(locked, current)) continue;
    uint32_t error = ReadWholeDescriptor(fd.Get(), &m_content);
    if (error != ERROR_SUCCESS) return error;
    // Done only after the identity check, so no other writer is between making and renaming a
    // temporary file.
    RemoveLeftoverTempFiles(path);
    // m_fd is set only on success; on any failure it stays empty and Replace answers
    // ERROR_INVALID_HANDLE.
    m_fd = std::move(fd);
    return ERROR_SUCCESS;
  }
}

uint32_t FileRewrite::Replace(std::string_view content) {
  if (!m_fd) return ERROR_INVALID_HANDLE;
  struct stat locked {};
  // The locked file supplies the mode and owner that the replacement takes over.
  if (::fstat(m_fd.Get(), &locked) != 0) return ErrorFromErrno(errno);
  std::string tempPath = TempPattern(m_path);
  UniqueFd temp(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (!temp) return ErrorFromErrno(errno);
  uint32_t error = WriteAll(temp.Get(), content);
  // 07777 keeps permission bits and the setuid, setgid and sticky bits, and drops the file-type
  // bits.
  if (error == ERROR_SUCCESS && ::fchmod(temp.Get(), locked.st_mode & 07777) != 0) error = ErrorFromErrno(errno);
  // Only root may hand a file to another owner; any other writer leaves the new file owned by
  // itself.
  if (error == ERROR_SUCCESS && ::geteuid() == 0 && ::fchown(temp.Get(), locked.st_uid, locked.st_gid) != 0) {
    error = ErrorFromErrno(errno);
  }
  // The content reaches disk before the rename makes it visible under the path.
  if (error == ERROR_SUCCESS && ::fsync(temp.Get()) != 0) error = ErrorFromErrno(errno);
  // After the rename the locked file is unlinked. Waiting writers then see a different inode at
  // the path and start over on the new file.
  if (error == ERROR_SUCCESS && ::rename(tempPath.c_str(), m_path.c_str()) != 0) error = ErrorFromErrno(errno);
  if (error != ERROR_SUCCESS) {
    ::unlink(tempPath.c_str());
    return error;
  }
  // m_content follows what the path now holds, so Content stays current for this object.
  m_content.assign(content);
  return ERROR_SUCCESS;
}

}  // namespace platform
