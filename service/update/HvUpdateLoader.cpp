/*
 * Loads the update library once per process, binds its entry points by name into a table of
 * atomics and counts references, so that it is freed only when the last holder lets go.
 * LoadUpdateLibrary resolves and checks both folders before taking the per-process loader lock.
 * Under the lock it either adds a reference to the load in effect, or opens the file, binds the
 * entries and hands both folders to the library through its property setter; any failure after
 * opening frees it again. The wrappers read entries without the lock through Entry, and most of
 * them hold a ScopedLibraryReference for the length of their call.
 */
#include "HvUpdateLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <vector>

#include "platform/error.h"
#include "platform/identity.h"
#include "platform/text.h"

namespace {

// One enumerator per entry point, generated from the same HVU_ENTRY_POINTS list as kEntryNames, so
// index i and kEntryNames[i] name the same entry; kEntryCount closes the list and sizes the
// tables.
enum EntryIndex : size_t {
#define HVU_INDEX(name) k##name,
  HVU_ENTRY_POINTS(HVU_INDEX, HVU_INDEX)
#undef HVU_INDEX
  kEntryCount
};

struct EntryName {
  const char* name;
  bool required;
};

// Indexed by EntryIndex. A missing required entry makes BindEntries fail; a missing optional one
// is left null.
constexpr EntryName kEntryNames[] = {
#define HVU_REQUIRED(name) {#name, true},
#define HVU_OPTIONAL(name) {#name, false},
    HVU_ENTRY_POINTS(HVU_REQUIRED, HVU_OPTIONAL)
#undef HVU_REQUIRED
#undef HVU_OPTIONAL
};
// Checks that both expansions of the list have the same length and that the list still holds the
// 45 entries the header speaks of.
static_assert(std::size(kEntryNames) == kEntryCount && kEntryCount == 45);

// The handle, the count and the entries change only under the loader lock. The entries are
// atomic because the wrappers read them outside it while their own reference keeps them valid.
struct LoaderState {
  // Null whenever no load is in effect.
  void* library = nullptr;
  // 0 when not loaded; otherwise the number of successful LoadUpdateLibrary calls not yet
  // released.
  int32_t references = 0;
  // All null until BindEntries runs, and again after FreeUpdateLibrary.
  std::array<std::atomic<void*>, kEntryCount> entries{};
};

// A function-local static, built on first use.
LoaderState& State() {
  static LoaderState state;
  return state;
}

template <typename Function>
Function Entry(EntryIndex index) {
  // The acquire load pairs with the release stores in BindEntries and FreeUpdateLibrary. The
  // answer is null when the entry is unbound or the library has been freed.
  return reinterpret_cast<Function>(State().entries[index].load(std::memory_order_acquire));
}

// An absolute path with "." and ".." resolved and repeated separators dropped; a trailing
// separator is kept. False when it does not fit kUpdPathBytes.
bool FullPath(const std::string& path, std::string& full) {
  // A relative path is prefixed with the current folder: with cwd "/opt/a", "lib/../x/" becomes
  // "/opt/a/lib/../x/" and resolves to "/opt/a/x/".
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    char cwd[kUpdPathBytes];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    absolute = std::string(cwd).append("/").append(path);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The test is "<=" so that the text after the last slash is also handled, even when it is empty;
  // start then passes size and ends the loop.
  while (start <= absolute.size()) {
    size_t slash = absolute.find('/', start);
    if (slash == std::string::npos) slash = absolute.size();
    std::string part = absolute.substr(start, slash - start);
    // A ".." at the root is dropped instead of climbing above "/".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string result(1, '/');
  for (const std::string& part : parts) result.append(part).append("/");
  // absolute is never empty here. A path ending in "/", "/." or "/.." keeps its separator:
  // "/a/b/.." gives "/a/".
  bool trailing = absolute.back() == '/' || absolute.ends_with("/.") || absolute.ends_with("/..");
  if (!trailing && result.size() > 1) result.pop_back();
  full = std::move(result);
  // kUpdPathBytes includes the terminator, so the size must be strictly less. full is set even
  // when the answer is false.
  return full.size() < kUpdPathBytes;
}

bool IsExistingDirectory(std::string path) {
  // A trailing separator is removed before stat, but "/" alone is left as it is.
  if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FullExistingFolder(const char* path, std::string& full) {
  return FullPath(path, full) && IsExistingDirectory(full);
}

// Binds every entry; false when a required one is missing.
bool BindEntries(void* library) {
  LoaderState& state = State();
  bool complete = true;
  // Every entry is stored, even after a required one is found missing, so the table matches the
  // library until FreeUpdateLibrary clears it.
  for (size_t i = 0; i < kEntryCount; ++i) {
    void* address = ::dlsym(library, kEntryNames[i].name);
    state.entries[i].store(address, std::memory_order_release);
    if (address == nullptr && kEntryNames[i].required) complete = false;
  }
  return complete;
}

// Every wrapper that needs the library loads it for the length of its call.
class ScopedLibraryReference {
 public:
  // Loads from "./" with no update path. When the library is already loaded, this only takes
  // another reference, but the folder and path checks still have to succeed first.
  ScopedLibraryReference() : m_loaded(LoadUpdateLibrary(nullptr, nullptr) == kUpdLoaded) {}
  ~ScopedLibraryReference() {
    if (m_loaded) ReleaseUpdateLibrary();
  }
  ScopedLibraryReference(const ScopedLibraryReference&) = delete;
  ScopedLibraryReference& operator=(const ScopedLibraryReference&) = delete;
  bool Loaded() const { return m_loaded; }

 private:
  bool m_loaded;
};

}  // namespace

CLoaderLock::CLoaderLock() {
  // The process id in hex makes the lock private to this process; every backslash in the name
  // becomes "/".
  std::string name = platform::StringFormatA("HV_OVU_%s_%x", "///LOADER", platform::GetCurrentProcessId());
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // When creation fails, m_obtained stays false, so LoadUpdateLibrary answers kUpdLoaderLockFailed
  // and ReleaseUpdateLibrary does nothing.
  m_mutex = platform::NamedMutex::Create(name, true);
  if (!m_mutex) return;
  // Another thread of this process holds the lock: the mutex existed and is waited for.
  m_obtained = platform::GetLastError() != platform::ERROR_ALREADY_EXISTS ||
               m_mutex->Wait(platform::INFINITE) == platform::WAIT_OBJECT_0;
}

CLoaderLock::~CLoaderLock() {
  if (m_obtained) m_mutex->Release();
}

// Example: folder "/opt/a" and fileName "x\\y.so" give "/opt/a/y.so". size counts the terminator.
bool JoinUpdatePath(const std::string& folder, const std::string& fileName, size_t size, std::string& joined) {
  joined.clear();
  size_t lastSeparator = fileName.find_last_of("/\\");
  std::string name = lastSeparator == std::string::npos ? fileName : fileName.substr(lastSeparator + 1);
  std::string result = folder;
  if (result.empty() || (result.back() != '/' && result.back() != '\\')) result += '/';
  result += name;
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  if (result.size() >= size) return false;
  joined = std::move(result);
  return true;
}

uint32_t LoadUpdateLibrary(const char* folder, const char* updatePath) {
  std::string folderPath;
  // A null or empty folder means "./", resolved against the current folder.
  if (!FullExistingFolder(folder == nullptr || folder[0] == '\0' ? "./" : folder, folderPath)) {
    return kUpdBadLibraryFolder;
  }
  bool hasUpdatePath = updatePath != nullptr && updatePath[0] != '\0';
  // Without an update path, the library folder also serves as the update folder.
  std::string updateFolder = folderPath;
  if (hasUpdatePath && !FullExistingFolder(updatePath, updateFolder)) return kUpdBadUpdatePath;
  std::string libraryPath;
  if (!JoinUpdatePath(folderPath, HVU_LIBRARY_FILE, kUpdPathBytes, libraryPath)) return kUpdLibraryNotLoadable;

  // The lock is taken only after the path checks, so those checks run without it.
  CLoaderLock lock;
  if (!lock.Obtained()) return kUpdLoaderLockFailed;
  LoaderState& state = State();
  // When the library is already loaded, this call's folders are ignored and the first load's
  // folders stay in effect.
  if (state.library != nullptr) {
    ++state.references;
    return kUpdLoaded;
  }
  // RTLD_NOW resolves every symbol while opening; RTLD_LOCAL keeps the library's symbols out of
  // the global namespace.
  state.library = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (state.library == nullptr) return kUpdLibraryNotLoadable;
  if (!BindEntries(state.library)) {
    // FreeUpdateLibrary takes no lock of its own; here it runs under the lock already held.
    FreeUpdateLibrary();
    return kUpdEntryPointMissing;
  }
  auto setProperty = Entry<HVU_SET_PROPERTY>(kHvuSetProperty);
  // An answer of 0 means the library refused the folder.
  if (setProperty(HVU_PROPERTY_LIBRARY_FOLDER, folderPath.c_str()) == 0) {
    FreeUpdateLibrary();
    return kUpdLibraryFolderRefused;
  }
  if (setProperty(HVU_PROPERTY_UPDATE_FOLDER, updateFolder.c_str()) == 0) {
    FreeUpdateLibrary();
    return kUpdUpdatePathRefused;
  }
  // The count becomes 1 only after both properties are accepted; on every earlier failure it stays
  // 0.
  state.references = 1;
  return kUpdLoaded;
}

void ReleaseUpdateLibrary() {
  CLoaderLock lock;
  if (!lock.Obtained()) return;
  LoaderState& state = State();
  // A release while the count is already 0 is ignored.
  if (state.references > 0 && --state.references == 0) FreeUpdateLibrary();
}

void FreeUpdateLibrary() {
  LoaderState& state = State();
  // The entries are cleared before the handle is closed, so readers outside the lock see null
  // first.
  for (std::atomic<void*>& entry : state.entries) entry.store(nullptr, std::memory_order_release);
  if (state.library != nullptr) ::dlclose(state.library);
  state.library = nullptr;
  state.references = 0;
}

bool IsUpdateLibraryLoaded() {
  CLoaderLock lock;
  return State().library != nullptr;
}

int32_t UpdateLibraryReferences() {
  CLoaderLock lock;
  return State().references;
}

HVU_CONTEXT UpdCreateContext(uint32_t flags) {
  auto create = Entry<HVU_CREATE_CONTEXT>(kHvuCreateContext);
  // Takes no reference; answers 0 when the entry is unbound.
  return create == nullptr ? 0 : create(flags);
}

void UpdReleaseContext(HVU_CONTEXT context) {
  auto release = Entry<HVU_RELEASE_CONTEXT>(kHvuReleaseContext);
  if (release != nullptr) release(context);
}

void UpdMakeVersionBuild(HVU_VERSION* version, const char* text) {
  *version = {};
  ScopedLibraryReference reference;
  if (reference.Loaded()) Entry<HVU_MAKE_VERSION_BUILD>(kHvuMakeVersionBuild)(version, text);
}

void UpdMakeVersionBuildString(uint32_t major, uint32_t minor, uint32_t build, char* buffer, uint32_t size) {
  ScopedLibraryReference reference;
  if (reference.Loaded()) {
    Entry<HVU_MAKE_VERSION_BUILD_STRING>(kHvuMakeVersionBuildString)(major, minor, build, buffer, size);
  }
}

uint32_t UpdUpdateEx(HVU_REQUEST* requests, uint32_t count, HVU_SOURCE* source, uint32_t mode,
                     HVU_PROGRESS progress, uintptr_t argument, HVU_CONTEXT context) {
  ScopedLibraryReference reference;
  // The reference keeps the library loaded until UpdUpdateEx returns.
  if (!reference.Loaded()) return HVU_STATUS_LIBRARY_UNAVAILABLE;
  return Entry<HVU_UPDATE_EX>(kHvuUpdateEx)(requests, count, source, mode, progress, argument, context);
}
