/*
 * Opens the service's named shared block read-only and hands out copies of it. Initial opens the
 * mapping, maps a view and refuses a view smaller than RMCallbackBlock. It keeps the mapping and
 * view only when every step succeeds, so IsOpen stays false after any failure. Read copies the
 * whole block and terminates its product name.
 */
#include "Kavocl_RMCallbackMMF.h"

#include <cstring>

#include "dl_DebugLog.h"
#include "platform/error.h"

namespace {
constexpr char16_t kModule[] = u"Kavocl_RMCallbackMMF";
}  // namespace

uint32_t CRMCallbackMMF::Initial() {
  // A repeat call returns success without opening the block a second time.
  if (IsOpen()) return platform::ERROR_SUCCESS;
  std::unique_ptr<platform::FileMapping> mapping =
      platform::FileMapping::Open(platform::FILE_MAP_READ, kRMCallbackBlockName);
  if (!mapping) {
    uint32_t error = platform::GetLastError();
    DebugTraceW(5, kModule, __LINE__, u"[CRMCallbackMMF::Initial] OpenFileMapping failed. err = %d", error);
    return error;
  }
  std::unique_ptr<platform::FileMappingView> view = mapping->Map(platform::FILE_MAP_READ);
  // A mapping shorter than the block (not the service's) is refused rather than read past its end.
  if (view && view->Size() < sizeof(RMCallbackBlock)) {
    // Dropping the view and setting the error sends the short mapping down the same failure path
    // as a failed map, so Initial answers ERROR_INVALID_DATA.
    view.reset();
    platform::SetLastError(platform::ERROR_INVALID_DATA);
  }
  if (!view) {
    uint32_t error = platform::GetLastError();
    DebugTraceW(5, kModule, __LINE__, u"[CRMCallbackMMF::Initial] MapViewOfFile failed. err = %d", error);
    return error;
  }
  // The mapping and view are stored only here, so a failed call leaves the object closed and a
  // later call tries again.
  m_mapping = std::move(mapping);
  m_view = std::move(view);
  return platform::ERROR_SUCCESS;
}

RMCallbackBlock CRMCallbackMMF::Read() const {
  RMCallbackBlock block;
  // m_view must be set (Initial has succeeded). Copying the whole block in one step gives the
  // caller a fixed snapshot.
  std::memcpy(&block, m_view->Data(), sizeof block);
  block.ConflictProduct[kConflictProductChars - 1] = u'\0';
  return block;
}
