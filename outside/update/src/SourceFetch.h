// Reading one file of an update source: an absolute folder, or an https:// address whose peer is
// verified against the trust file (a PEM bundle) when there is one, else the system's store.
// Never unverified, never another scheme, no redirects, bounded in time and size.
#pragma once

#include <cstdint>
#include <string>

#include "HvUpdate.h"

namespace hvu {

struct FetchSettings {
  std::string trustFile;  // empty or missing: the system's store
  const HVU_SOURCE* proxy = nullptr;  // its proxy fields when useProxy is 1
};

// Answers 0 and the file's bytes, or HVU_STATUS_SOURCE_UNREACHABLE, HVU_STATUS_UNTRUSTED_SOURCE
// or HVU_STATUS_UNSUPPORTED_SOURCE. A file larger than maxBytes is unreachable.
uint32_t FetchSourceFile(const std::string& source, const std::string& name, const FetchSettings& settings,
                         size_t maxBytes, std::string& content);

}  // namespace hvu
