// An update source's profile "ovuinfo.ini": one section per product, named by its update id in
// decimal ("[194]"), with "Version" (one to three dot-separated decimal numbers, missing ones 0)
// and "File1", "File2", ... = "name,size,sha256" (lower-case hex), each file beside the profile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "HvUpdate.h"

namespace hvu {

// The largest profile and the largest file a source may offer.
inline constexpr size_t kMaxProfileBytes = 1 << 20;
inline constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;

struct SourceFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct SourceEntry {
  HVU_VERSION version{};
  std::vector<SourceFile> files;
};

enum class SourceParse { Ok, NoSection, BadVersion, BadFile };

// "1", "1.2" or "1.2.3" with decimal numbers of 32 bits; anything else is false and leaves
// version all zero. With maxNumbers 4 a product's "1.2.3.4" is taken too, its revision dropped.
bool ParseVersion(std::string_view text, HVU_VERSION& version, size_t maxNumbers = 3);

// Negative, zero or positive as a is older than, equal to or newer than b (all three numbers).
int CompareVersions(const HVU_VERSION& a, const HVU_VERSION& b);

// A file name that stays in its folder: not empty, no '/' or '\', not "." or "..".
bool IsPlainFileName(std::string_view name);

// Reads the section of productId. Section and key names compare without regard to case, the
// first of repeated sections or keys holds, "File<n>" are read from 1 up to the first missing
// one. A file entry that is not a plain name, a size up to kMaxFileBytes and a digest fails the
// whole source: an agent never installs a part of what the source lists.
SourceParse ParseUpdateSource(std::string_view profile, uint32_t productId, SourceEntry& entry);

}  // namespace hvu
