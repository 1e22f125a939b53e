// The tray's read-only view of the service's status block.
#pragma once

#include <cstdint>
#include <memory>

#include "RMCallbackBlock.h"
#include "platform/file_mapping.h"

class CRMCallbackMMF {
 public:
  // 0 once the block is open (it then stays open), or the error of the step that failed.
  uint32_t Initial();
  bool IsOpen() const { return m_view != nullptr; }

  // A copy of the block as it stands now, its product name cut to 511 units and terminated
  // whatever the service left there. Only when open.
  RMCallbackBlock Read() const;

 private:
  std::unique_ptr<platform::FileMapping> m_mapping;
  std::unique_ptr<platform::FileMappingView> m_view;
};
