// The process-wide, reference-counted load of the update library "HvUpdate.so" from a folder,
// its 45 entry points bound by name, and the thin wrappers through which the service calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "HvUpdate.h"
#include "platform/mutex.h"

// Answers of LoadUpdateLibrary.
inline constexpr uint32_t kUpdLoaded = 0;              // loaded, or one more reference taken
inline constexpr uint32_t kUpdBadLibraryFolder = 1;    // no full path, or not an existing folder
inline constexpr uint32_t kUpdBadUpdatePath = 2;       // the same for a given update path
inline constexpr uint32_t kUpdLibraryNotLoadable = 3;  // the file could not be loaded
inline constexpr uint32_t kUpdEntryPointMissing = 4;   // a required entry point is missing
inline constexpr uint32_t kUpdLibraryFolderRefused = 5;  // "UpdriftLib_FromLoader" refused
inline constexpr uint32_t kUpdUpdatePathRefused = 6;     // "UpdriftPath_FromLoader" refused
inline constexpr uint32_t kUpdLoaderLockFailed = 7;      // the loader lock could not be created

// Full paths of folders and of the library file hold at most this many bytes.
inline constexpr size_t kUpdPathBytes = 1024;

// Loads the library from folder (empty or null: the current folder) and tells it the update
// path (empty or null: the folder). A successful call is paired with one ReleaseUpdateLibrary.
uint32_t LoadUpdateLibrary(const char* folder, const char* updatePath);
// Drops one reference; the last one frees the library.
void ReleaseUpdateLibrary();
// Frees the library whatever its count and forgets every entry point.
void FreeUpdateLibrary();

// Whether the library is loaded, and its reference count (for tests and traces).
bool IsUpdateLibraryLoaded();
int32_t UpdateLibraryReferences();

// Serialises loads and releases between the threads of this process: the named mutex
// "HV_OVU_///LOADER_<process id in hex>", waited for without limit.
class CLoaderLock {
 public:
  CLoaderLock();
  ~CLoaderLock();
  CLoaderLock(const CLoaderLock&) = delete;
  CLoaderLock& operator=(const CLoaderLock&) = delete;
  bool Obtained() const { return m_obtained; }

 private:
  std::unique_ptr<platform::NamedMutex> m_mutex;
  bool m_obtained = false;
};

// folder + "/" + the last component of fileName; every backslash becomes "/", local folders and
// addresses alike. Answers false, leaving joined empty, when the result would not fit in size
// bytes with its terminator: a cut path names another file.
bool JoinUpdatePath(const std::string& folder, const std::string& fileName, size_t size, std::string& joined);

// The wrappers. The ones that need the library take and drop their own reference around the
// call; UpdCreateContext and UpdReleaseContext call through only when the entry is bound.
HVU_CONTEXT UpdCreateContext(uint32_t flags);
void UpdReleaseContext(HVU_CONTEXT context);
// Fills version (all zero when the library cannot be loaded).
void UpdMakeVersionBuild(HVU_VERSION* version, const char* text);
void UpdMakeVersionBuildString(uint32_t major, uint32_t minor, uint32_t build, char* buffer, uint32_t size);
// HVU_STATUS_LIBRARY_UNAVAILABLE (53) when the library cannot be loaded.
uint32_t UpdUpdateEx(HVU_REQUEST* requests, uint32_t count, HVU_SOURCE* source, uint32_t mode,
                     HVU_PROGRESS progress, uintptr_t argument, HVU_CONTEXT context);
