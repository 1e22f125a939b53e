#include "UpdateSource.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace hvu {
namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A whole decimal number without sign; false for anything else or a value past the limit.
template <typename Number>
bool ParseDecimal(std::string_view text, Number& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool IsDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key=value lines of the first section named sectionName, in file order.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> SectionLines(std::string_view profile,
                                                                                     std::string_view sectionName) {
  std::optional<std::vector<std::pair<std::string_view, std::string_view>>> lines;
  bool inSection = false;
  while (!profile.empty()) {
    size_t newline = profile.find('\n');
    std::string_view line = Trim(profile.substr(0, newline));
    profile = newline == std::string_view::npos ? std::string_view{} : profile.substr(newline + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (inSection) break;
      size_t close = line.find(']');
      inSection = close != std::string_view::npos && EqualsNoCase(Trim(line.substr(1, close - 1)), sectionName);
      if (inSection) lines.emplace();
      continue;
    }
    size_t equals = line.find('=');
    if (!inSection || equals == std::string_view::npos) continue;
    lines->emplace_back(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
  }
  return lines;
}

std::optional<std::string_view> Value(const std::vector<std::pair<std::string_view, std::string_view>>& lines,
                                      std::string_view key) {
  for (const auto& [name, value] : lines) {
    if (EqualsNoCase(name, key)) return value;
  }
  return std::nullopt;
}

bool ParseFile(std::string_view text, SourceFile& file) {
  size_t firstComma = text.find(',');
  size_t secondComma = firstComma == std::string_view::npos ? firstComma : text.find(',', firstComma + 1);
  if (secondComma == std::string_view::npos) return false;
  std::string_view name = Trim(text.substr(0, firstComma));
  std::string_view size = Trim(text.substr(firstComma + 1, secondComma - firstComma - 1));
  std::string_view digest = Trim(text.substr(secondComma + 1));
  if (!IsPlainFileName(name) || !ParseDecimal(size, file.size) || file.size > kMaxFileBytes || !IsDigest(digest)) {
    return false;
  }
  file.name = name;
  file.sha256 = digest;
  return true;
}

}  // namespace

bool ParseVersion(std::string_view text, HVU_VERSION& version, size_t maxNumbers) {
  version = {};
  uint32_t numbers[4] = {};
  size_t count = 0;
  for (;;) {
    size_t dot = text.find('.');
    if (count == std::min<size_t>(maxNumbers, 4) || !ParseDecimal(text.substr(0, dot), numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  version = {numbers[0], numbers[1], numbers[2]};
  return true;
}

int CompareVersions(const HVU_VERSION& a, const HVU_VERSION& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.build != b.build) return a.build < b.build ? -1 : 1;
  return 0;
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

SourceParse ParseUpdateSource(std::string_view profile, uint32_t productId, SourceEntry& entry) {
  entry = {};
  auto lines = SectionLines(profile, std::to_string(productId));
  if (!lines) return SourceParse::NoSection;
  auto version = Value(*lines, "Version");
  if (!version || !ParseVersion(*version, entry.version)) return SourceParse::BadVersion;
  for (size_t index = 1;; ++index) {
    auto file = Value(*lines, "File" + std::to_string(index));
    if (!file) break;
    SourceFile parsed;
    if (!ParseFile(*file, parsed)) {
      entry.files.clear();
      return SourceParse::BadFile;
    }
    entry.files.push_back(std::move(parsed));
  }
  return SourceParse::Ok;
}

}  // namespace hvu
