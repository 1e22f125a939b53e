/*
 * Takes and gives back the network configuration's write lock the way ifup and ifdown do. It
 * places an open-file-description write lock on the folder's ".ifstate.lock", retried until a
 * deadline, then checks that no "ifstate." file is locked by another process. CNetCfg keeps the
 * locked descriptor in m_lock and the interface names in m_interfaces. AcquireINetCfgWriteLock
 * wraps the lock and Initialize in a component-library initialisation, and ReleaseINetCfgWriteLock
 * undoes both in reverse order.
 */
#include "snetcfg.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "dl_DebugLog.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/guid.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"snetcfg";
constexpr char kLockFile[] = ".ifstate.lock";
constexpr char kInterfaceLockPrefix[] = "ifstate.";
constexpr char16_t kClientDescription[] = u"Halvard Velmora package";
constexpr uint32_t kRetryMs = 50;

uint32_t FailureFromErrno() { return HResultFromWin32(platform::ErrorFromErrno(errno)); }

// l_start and l_len stay 0, which covers the whole file however far it grows.
struct flock WholeFile(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  return range;
}

// The process holding a lock that conflicts with a write lock on fd, or nothing.
bool LockHolder(int fd, pid_t& pid) {
  struct flock range = WholeFile(F_WRLCK);
  // F_OFD_GETLK reports F_UNLCK when nothing conflicts. For a conflicting open-file-description
  // lock the kernel gives l_pid as -1, which DescribeProcess turns into "another process".
  if (::fcntl(fd, F_OFD_GETLK, &range) != 0 || range.l_type == F_UNLCK) return false;
  pid = range.l_pid;
  return true;
}

std::u16string DescribeProcess(pid_t pid) {
  if (pid <= 0) return u"another process";
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name.empty()) name = "unknown";
  return platform::Utf8ToUtf16(name + " (pid " + std::to_string(pid) + ")");
}

// An "ifstate.IFACE" lock that another process holds while it changes that interface.
bool InterfaceLockedElsewhere(const std::string& folder, std::u16string& holder) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
  if (!directory) return false;
  while (dirent* entry = ::readdir(directory.get())) {
    std::string name = entry->d_name;
    // ".", ".." and the common ".ifstate.lock" all fail this prefix test, since they begin with a
    // dot; files that cannot be opened are skipped.
    if (!name.starts_with(kInterfaceLockPrefix)) continue;
    platform::UniqueFd fd(::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    pid_t pid = 0;
    if (fd && LockHolder(fd.Get(), pid)) {
      holder = DescribeProcess(pid);
      return true;
    }
  }
  return false;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string NetCfgFolder() {
  const char* folder = ::getenv("VELMORA_NETCFG_DIR");
  return folder != nullptr && folder[0] != '\0' ? folder : "/run/network";
}

// Keeps the low 16 bits: error 5 becomes 0x80070005, and 0 stays 0.
uint32_t HResultFromWin32(uint32_t error) { return error == 0 ? 0 : 0x80070000u | (error & 0xFFFF); }

uint32_t CNetCfg::AcquireWriteLock(uint32_t timeoutMs, const char16_t*, std::u16string& holder) {
  std::string folder = NetCfgFolder();
  if (!IsFolder(folder)) return NETCFG_S_OK;
  platform::UniqueFd fd(::open((folder + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return FailureFromErrno();
  uint64_t deadline = platform::GetTickCount64() + timeoutMs;
  for (;;) {
    struct flock range = WholeFile(F_WRLCK);
    // F_OFD_SETLK does not wait. A busy lock fails with EAGAIN or EACCES; any other errno is a
    // real failure and is returned at once.
    if (::fcntl(fd.Get(), F_OFD_SETLK, &range) == 0) break;
    if (errno != EAGAIN && errno != EACCES) return FailureFromErrno();
    uint64_t now = platform::GetTickCount64();
    if (now >= deadline) {
      pid_t pid = 0;
      holder = LockHolder(fd.Get(), pid) ? DescribeProcess(pid) : u"another process";
      return NETCFG_S_FALSE;
    }
    // Sleeps 50 ms, or just the time left: with 20 ms to the deadline it sleeps 20, and the next
    // failed try reports the holder.
    platform::Sleep(static_cast<uint32_t>(std::min<uint64_t>(kRetryMs, deadline - now)));
  }
  // A held interface lock counts as the lock being held elsewhere; fd is then not stored in
  // m_lock.
  if (InterfaceLockedElsewhere(folder, holder)) return NETCFG_S_FALSE;
  m_lock = std::move(fd);
  return NETCFG_S_OK;
}

uint32_t CNetCfg::ReleaseWriteLock() {
  m_lock.Reset();  // closing the description drops its lock
  return NETCFG_S_OK;
}

uint32_t CNetCfg::Initialize() {
  using NameIndex = struct if_nameindex;
  std::unique_ptr<NameIndex, void (*)(NameIndex*)> names(::if_nameindex(), ::if_freenameindex);
  if (!names) return FailureFromErrno();
  m_interfaces.clear();
  // The array ends at the entry whose index is 0. Clearing first makes a repeated Initialize
  // replace the names rather than add to them.
  for (const NameIndex* entry = names.get(); entry->if_index != 0; ++entry) {
    m_interfaces.emplace_back(entry->if_name);
  }
  return NETCFG_S_OK;
}

uint32_t CNetCfg::Uninitialize() {
  m_interfaces.clear();
  return NETCFG_S_OK;
}

uint32_t AcquireINetCfgWriteLock(std::unique_ptr<CNetCfg>& netCfg) {
  // Emptied first, so every failure path leaves netCfg empty.
  netCfg.reset();
  platform::CoInitialize();
  auto created = std::make_unique<CNetCfg>();
  std::u16string holder;
  uint32_t result = created->AcquireWriteLock(kNetCfgLockTimeoutMs, kClientDescription, holder);
  if (result == NETCFG_S_FALSE) {
    DebugTraceW(8, kModule, __LINE__,
                u"Wait for %ld milliseconds to get write lock but could not lock INetcfg, it is already locked by '%s'",
                static_cast<long>(kNetCfgLockTimeoutMs), holder.c_str());
    result = NETCFG_E_NO_WRITE_LOCK;
  } else if (result == NETCFG_S_OK) {
    result = created->Initialize();
    if (result != NETCFG_S_OK) {
      // A failed read of the interfaces gives the lock back, so a failed set-up holds nothing.
      created->ReleaseWriteLock();
    } else {
      netCfg = std::move(created);
    }
  }
  // Every failure undoes the initialisation above; on success it lasts until
  // ReleaseINetCfgWriteLock.
  if (result != NETCFG_S_OK) platform::CoUninitialize();
  return result;
}

uint32_t ReleaseINetCfgWriteLock(std::unique_ptr<CNetCfg>& netCfg) {
  // No CoUninitialize here, which matches an acquisition that already undid its own initialisation
  // when it failed.
  if (!netCfg) return NETCFG_S_OK;
  uint32_t result = netCfg->Uninitialize();
  // A failed Uninitialize skips ReleaseWriteLock and becomes the answer; netCfg is still reset and
  // the library uninitialised.
  if (result == NETCFG_S_OK) result = netCfg->ReleaseWriteLock();
  netCfg.reset();
  platform::CoUninitialize();
  return result;
}
