/*
 * Provides registry calls over one text file in the .reg export format, at VELMORA_REGISTRY or a
 * default path. Readers go through LoadHive, which parses the file into a ParsedHive with hash
 * indexes and shares it process-wide while the file's identity and times stay the same. Writers go
 * through UpdateHive, which takes FileRewrite's lock, parses the locked content into a
 * RegistryHive, applies a change and writes the formatted hive back by atomic replace. A RegKey
 * holds only a root, a subkey path and an access mask, so a key removed by another writer shows up
 * as ERROR_KEY_DELETED on its next use.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/error.h"
#include "platform/file_rewrite.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace platform {

// Lets this file's calls build a RegKey from a root, a subkey path and an access mask.
struct RegKeyAccess {
  static RegKey Make(RegistryRoot root, std::u16string subKey, uint32_t access) {
    return RegKey(root, std::move(subKey), access);
  }
};

namespace {

// The first line that is neither blank nor a ';' comment must equal this exactly, and
// FormatRegistryHive writes it first.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// UTF-8 byte order mark, skipped when the text starts with it and not written back.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct RootName {
  RegistryRoot root;
  std::u16string_view name;
  std::u16string_view shortName;
};
// RegistryRootFromName accepts either spelling, while ParseKeyPath accepts only the full name on
// key lines.
constexpr RootName kRoots[] = {
    {RegistryRoot::LocalMachine, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {RegistryRoot::CurrentUser, u"HKEY_CURRENT_USER", u"HKCU"},
    {RegistryRoot::ClassesRoot, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {RegistryRoot::Users, u"HKEY_USERS", u"HKU"},
};

// ---- Text form of the hive ----

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  // Only trailing carriage returns are trimmed, so files with CRLF line ends parse like LF ones.
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to maxDigits hex digits, at least one, and nothing else.
bool ParseHexNumber(std::string_view text, size_t maxDigits, uint32_t* value) {
  // No sign or 0x prefix is allowed; 8 digits keep a dword within 32 bits ("ffffffff" at most) and
  // 2 keep a byte within 8.
  if (text.empty() || text.size() > maxDigits) return false;
  uint32_t result = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    result = result * 16 + static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

// "01, a,ff" gives {0x01, 0x0a, 0xff} and blank text gives no bytes; an empty item, as in "01,,02"
// or a trailing comma, fails.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  text = TrimBlanks(text);
  if (text.empty()) return true;
  while (true) {
    size_t comma = text.find(',');
    uint32_t byte = 0;
    if (!ParseHexNumber(TrimBlanks(text.substr(0, comma)), 2, &byte)) return false;
    bytes->push_back(static_cast<uint8_t>(byte));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// A quoted text with the \\ and \" escapes; text starts at the opening quote. Answers the
// unescaped content and leaves text after the closing quote.
bool ParseQuoted(std::string_view* text, std::string* content) {
  content->clear();
  if (text->empty() || text->front() != '"') return false;
  size_t i = 1;
  while (i < text->size()) {
    char c = (*text)[i];
    if (c == '"') {
      text->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A backslash at the end, or before anything but a backslash or quote, fails the parse.
      if (i + 1 >= text->size()) return false;
      char next = (*text)[i + 1];
      if (next != '\\' && next != '"') return false;
      content->push_back(next);
      i += 2;
      continue;
    }
    content->push_back(c);
    ++i;
  }
  // No closing quote was found.
  return false;
}

// Inverse of ParseQuoted: a"b\c becomes "a\"b\\c".
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Little-endian, as registry data holds UTF-16: u"A" gives {0x41, 0x00}.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

std::u16string Utf16FromBytes(const uint8_t* data, size_t size) {
  std::u16string text;
  text.reserve(size / 2);
  // An odd trailing byte is dropped.
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return text;
}

// Text data carries its terminating NUL: "ab" gives 61 00 62 00 00 00, six bytes.
std::vector<uint8_t> TextValueBytes(std::string_view utf8) {
  std::u16string wide = Utf8ToUtf16(utf8);
  wide.push_back(u'\0');
  return Utf16Bytes(wide);
}

bool ParseValueData(std::string_view data, RegistryValue* value) {
  if (!data.empty() && data.front() == '"') {
    std::string content;
    // Anything but blanks after the closing quote makes the line corrupt.
    if (!ParseQuoted(&data, &content) || !TrimBlanks(data).empty()) return false;
    value->type = REG_SZ;
    value->data = TextValueBytes(content);
    return true;
  }
  if (data.starts_with("dword:")) {
    uint32_t number = 0;
    if (!ParseHexNumber(data.substr(6), 8, &number)) return false;
    value->type = REG_DWORD;
    // Stored little-endian: dword:00000102 gives {0x02, 0x01, 0x00, 0x00}.
    value->data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                   static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    return true;
  }
  if (data.starts_with("hex:")) {
    value->type = REG_BINARY;
    return ParseHexBytes(data.substr(4), &value->data);
  }
  if (data.starts_with("hex(")) {
    size_t close = data.find("):");
    // The type number is hex, so hex(7):... has type 7; "hex():" leaves an empty number and fails.
    if (close == std::string_view::npos || !ParseHexNumber(data.substr(4, close - 4), 8, &value->type)) return false;
    return ParseHexBytes(data.substr(close + 2), &value->data);
  }
  return false;
}

// "HKEY_CURRENT_USER\Software\X" gives CurrentUser and "Software\X", and a root alone gives an
// empty subkey. Leading, trailing or doubled backslashes are refused.
bool ParseKeyPath(std::u16string_view path, RegistryRoot* root, std::u16string* subKey) {
  size_t slash = path.find(u'\\');
  if (!RegistryRootFromName(path.substr(0, slash), root)) return false;
  // Only the full root names appear in the file.
  if (path.substr(0, slash).size() != RegistryRootName(*root).size()) return false;
  subKey->clear();
  if (slash == std::u16string_view::npos) return true;
  std::u16string_view rest = path.substr(slash + 1);
  if (rest.empty() || rest.front() == u'\\' || rest.back() == u'\\' || rest.find(u"\\\\") != std::u16string_view::npos) {
    return false;
  }
  subKey->assign(rest);
  return true;
}

// The root and the subkey with ASCII letters folded, as key names compare: one key's name for
// hash lookups.
std::u16string FoldedKeyPath(RegistryRoot root, std::u16string_view subKey) {
  std::u16string folded;
  folded.reserve(subKey.size() + 1);
  // A unit derived from the root keeps equal subkeys under different roots apart. Only ASCII
  // letters are folded here, so other letters must match as they stand for a hash lookup to hit.
  folded.push_back(static_cast<char16_t>(static_cast<int>(root) + 1));
  for (char16_t unit : subKey) folded.push_back(unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit);
  return folded;
}

// Linear scan, used on hives that writers parse without indexes.
RegistryKeyRecord* FindRecord(RegistryHive& hive, RegistryRoot root, std::u16string_view subKey) {
  for (RegistryKeyRecord& record : hive.keys) {
    if (record.root == root && EqualsNoCase(record.subKey, subKey)) return &record;
  }
  return nullptr;
}

// A new record has an empty line, so FormatRegistryHive builds its header from root name and
// subkey. The returned reference lasts only until the next record is appended.
RegistryKeyRecord& FindOrAddRecord(RegistryHive& hive, RegistryRoot root, std::u16string_view subKey) {
  if (RegistryKeyRecord* record = FindRecord(hive, root, subKey)) return *record;
  hive.keys.push_back(RegistryKeyRecord{root, std::u16string(subKey), {}, {}});
  return hive.keys.back();
}

RegistryValue* FindValue(RegistryKeyRecord& record, std::u16string_view name) {
  for (RegistryValue& value : record.values) {
    if (EqualsNoCase(value.name, name)) return &value;
  }
  return nullptr;
}

// A value from a call has an empty line; it keeps the stored spelling of its name and FormatValue
// writes it afresh.
void PutValue(RegistryKeyRecord& record, RegistryValue value) {
  if (RegistryValue* existing = FindValue(record, value.name)) {
    // A later line of the file for the same value wins whole, its spelling of the name included.
    if (!value.line.empty()) existing->name = std::move(value.name);
    existing->type = value.type;
    existing->data = std::move(value.data);
    existing->line = std::move(value.line);
  } else {
    record.values.push_back(std::move(value));
  }
}

// Splits the text into logical lines: hex data may go on over several lines, each but the last
// ending with a backslash.
std::vector<std::string_view> LogicalLines(std::string_view text, std::vector<std::string>* joined) {
  // Split on LF only; a CR before it goes with TrimBlanks.
  std::vector<std::string_view> physical;
  while (!text.empty()) {
    size_t end = text.find('\n');
    physical.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::vector<std::string_view> lines;
  // The reservation keeps joined from reallocating, which would move its strings and leave the
  // views pushed into lines dangling.
  joined->reserve(physical.size());
  for (size_t i = 0; i < physical.size(); ++i) {
    std::string_view line = TrimBlanks(physical[i]);
    size_t equals = line.find("=hex");
    // Only a hex value line ending in a backslash goes on; key lines never do.
    if (equals == std::string_view::npos || line.empty() || line.back() != '\\' || line.front() == '[') {
      lines.push_back(line);
      continue;
    }
    // `"v"=hex:01,02,\` followed by `  03` joins to `"v"=hex:01,02,03`.
    std::string whole(line.substr(0, line.size() - 1));
    while (i + 1 < physical.size()) {
      std::string_view next = TrimBlanks(physical[++i]);
      bool more = !next.empty() && next.back() == '\\';
      whole.append(next.substr(0, more ? next.size() - 1 : next.size()));
      if (!more) break;
    }
    joined->push_back(std::move(whole));
    lines.push_back(joined->back());
  }
  return lines;
}

bool ParseValueLine(std::string_view line, RegistryValue* value) {
  std::string name;
  // '@' names the default value, whose name is empty; callers pass only non-empty lines starting
  // with '"' or '@'.
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else if (!ParseQuoted(&line, &name)) {
    return false;
  }
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '=') return false;
  value->name = Utf8ToUtf16(name);
  return ParseValueData(TrimBlanks(line.substr(1)), value);
}

// Only REG_SZ data of even size, ending in one NUL, with no inner NUL or line break and surviving
// a UTF-8 round trip can be written as a quoted text; other data falls to the hex forms.
bool IsTextStoredExactly(const RegistryValue& value, std::string* utf8) {
  if (value.type != REG_SZ || value.data.size() < 2 || value.data.size() % 2 != 0) return false;
  std::u16string wide = Utf16FromBytes(value.data.data(), value.data.size());
  if (wide.back() != u'\0') return false;
  wide.pop_back();
  for (char16_t unit : wide) {
    if (unit == u'\0' || unit == u'\r' || unit == u'\n') return false;
  }
  *utf8 = Utf16ToUtf8(wide);
  return Utf8ToUtf16(*utf8) == wide;  // lone surrogates do not survive UTF-8
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text.push_back(',');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

std::string FormatValue(const RegistryValue& value) {
  // A value read from the file is written back as its original line, so untouched lines keep their
  // exact spelling.
  if (!value.line.empty()) return value.line;
  std::string line = value.name.empty() ? "@" : Quote(Utf16ToUtf8(value.name));
  line.push_back('=');
  std::string text;
  if (IsTextStoredExactly(value, &text)) {
    line += Quote(text);
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    // data[3] is widened before the shift because a byte promotes to int, and 0x80 shifted by 24
    // does not fit int.
    uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                      (static_cast<uint32_t>(value.data[3]) << 24);
    line += StringFormatA("dword:%08x", number);
  } else if (value.type == REG_BINARY) {
    line += "hex:" + HexBytes(value.data);
  } else {
    // Any other type, or a dword of the wrong size, is written with its type number: type 7 gives
    // "hex(7):...".
    line += StringFormatA("hex(%x):", value.type) + HexBytes(value.data);
  }
  return line;
}

// ---- Paths and keys ----

std::u16string JoinKey(std::u16string_view base, std::u16string_view sub) {
  // "A" and "B" give "A\B"; when either is empty the other is returned.
  if (base.empty()) return std::u16string(sub);
  if (sub.empty()) return std::u16string(base);
  std::u16string joined(base);
  joined.push_back(u'\\');
  joined.append(sub);
  return joined;
}

// Strict descendants only: "Soft\X" is below "soft", but "Software" is not below "Soft" since the
// next unit must be a backslash. Every non-empty subkey is below the empty root path.
bool IsBelow(std::u16string_view subKey, std::u16string_view ancestor) {
  if (ancestor.empty()) return !subKey.empty();
  return subKey.size() > ancestor.size() && subKey[ancestor.size()] == u'\\' &&
         EqualsNoCase(subKey.substr(0, ancestor.size()), ancestor);
}

// Keys exist implicitly: a record below the path is enough, and the root always exists.
bool KeyExists(const RegistryHive& hive, RegistryRoot root, std::u16string_view subKey) {
  if (subKey.empty()) return true;
  return std::any_of(hive.keys.begin(), hive.keys.end(), [&](const RegistryKeyRecord& record) {
    return record.root == root && (EqualsNoCase(record.subKey, subKey) || IsBelow(record.subKey, subKey));
  });
}

bool HasSubKeys(const RegistryHive& hive, RegistryRoot root, std::u16string_view subKey) {
  return std::any_of(hive.keys.begin(), hive.keys.end(), [&](const RegistryKeyRecord& record) {
    return record.root == root && IsBelow(record.subKey, subKey);
  });
}

// Names that the file could not carry on one line are refused; so are texts that UTF-8 cannot
// carry exactly.
bool IsStorableName(std::u16string_view name) {
  // Control units below 0x20, line breaks among them, cannot sit on one line of the file.
  for (char16_t unit : name) {
    if (unit < 0x20) return false;
  }
  return Utf8ToUtf16(Utf16ToUtf8(name)) == name;
}

// The full subkey path of parent + relative, checked.
uint32_t ResolveSubKey(const RegKey& parent, const char16_t* subKey, std::u16string* resolved) {
  // Trailing backslashes are dropped ("A\B\\" gives "A\B"), a leading or doubled one is refused,
  // and a null or empty subKey resolves to the parent's own path.
  if (!parent.Valid()) return ERROR_INVALID_HANDLE;
  std::u16string_view relative = subKey ? std::u16string_view(subKey) : std::u16string_view();
  while (!relative.empty() && relative.back() == u'\\') relative.remove_suffix(1);
  if (!relative.empty() && (relative.front() == u'\\' || relative.find(u"\\\\") != std::u16string_view::npos)) {
    return ERROR_BAD_PATHNAME;
  }
  if (!IsStorableName(relative)) return ERROR_INVALID_PARAMETER;
  *resolved = JoinKey(parent.SubKey(), relative);
  return ERROR_SUCCESS;
}

std::u16string_view NameOrDefault(const char16_t* name) {
  return name ? std::u16string_view(name) : std::u16string_view();
}

// A parsed hive with its lookups, as read from one version of the file. Readers share it until
// the file changes; writers replace the file (a new inode), so a changed file is always noticed.
struct ParsedHive {
  RegistryHive hive;
  std::unordered_map<std::u16string, size_t> records;  // folded path -> index in hive.keys
  std::unordered_set<std::u16string> keys;  // folded path of every key, ancestors included
  std::string path;
  // stat of the file at the moment it was read, compared by IsVersionOf.
  struct stat file {};

  // Path, device, inode, size, modification time and change time must all match, or the file is
  // read again.
  bool IsVersionOf(const std::string& otherPath, const struct stat& other) const {
    return path == otherPath && file.st_dev == other.st_dev && file.st_ino == other.st_ino &&
           file.st_size == other.st_size && file.st_mtim.tv_sec == other.st_mtim.tv_sec &&
           file.st_mtim.tv_nsec == other.st_mtim.tv_nsec && file.st_ctim.tv_sec == other.st_ctim.tv_sec &&
           file.st_ctim.tv_nsec == other.st_ctim.tv_nsec;
  }

  // A key exists when it has a line or a descendant has one. Every path is entered with its
  // ancestors, so the walk up stops at the first ancestor already known.
  void Index() {
    // For "HKCU\A\B\C" the folded path is entered, then "A\B" and "A"; the upward walk stops at
    // the first ancestor already present.
    for (size_t i = 0; i < hive.keys.size(); ++i) {
      const RegistryKeyRecord& record = hive.keys[i];
      std::u16string folded = FoldedKeyPath(record.root, record.subKey);
      records.emplace(folded, i);
      // A path already present was entered with all its ancestors, so nothing above it can be new.
      if (!keys.insert(folded).second) continue;
      for (size_t slash = folded.rfind(u'\\'); slash != std::u16string::npos; slash = folded.rfind(u'\\', slash - 1)) {
        if (!keys.insert(folded.substr(0, slash)).second) break;
      }
    }
  }

  bool KeyExists(RegistryRoot root, std::u16string_view subKey) const {
    return subKey.empty() || keys.contains(FoldedKeyPath(root, subKey));
  }

  const RegistryKeyRecord* Record(RegistryRoot root, std::u16string_view subKey) const {
    auto found = records.find(FoldedKeyPath(root, subKey));
    return found == records.end() ? nullptr : &hive.keys[found->second];
  }
};

// The mutex guards only the pointer. A published ParsedHive is const, so readers holding the
// shared pointer use it without the lock.
std::mutex g_parsedHiveLock;
std::shared_ptr<const ParsedHive> g_parsedHive;

// File times move in coarse steps, so a file rewritten in place within one step keeps its
// times. Only a file left alone for longer than any step is kept parsed; a younger one is read
// afresh each time.
constexpr int64_t kSettledNs = 1'000'000'000;

// Both times must be over a second old in real time. With mtime at 10.2 s and now 11.5 s the age
// is 1.3e9 ns, so the file counts as settled; a clock set back gives a negative age and never
// does.
bool HasSettled(const struct stat& file) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age = (static_cast<int64_t>(now.tv_sec) - file.st_mtim.tv_sec) * 1'000'000'000 +
                      (now.tv_nsec - file.st_mtim.tv_nsec);
  const int64_t changeAge = (static_cast<int64_t>(now.tv_sec) - file.st_ctim.tv_sec) * 1'000'000'000 +
                            (now.tv_nsec - file.st_ctim.tv_nsec);
  return age > kSettledNs && changeAge > kSettledNs;
}

// The current hive, parsed once per version of the file.
uint32_t LoadHive(std::shared_ptr<const ParsedHive>* parsed) {
  std::string path = RegistryFilePath();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    uint32_t error = ErrorFromErrno(errno);
    // A missing file or folder reads as an empty hive, which is not cached; any other open error
    // is returned.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error;
    *parsed = std::make_shared<const ParsedHive>();
    return ERROR_SUCCESS;
  }
  struct stat file {};
  if (::fstat(fd.Get(), &file) != 0) return ErrorFromErrno(errno);
  {
    std::lock_guard<std::mutex> lock(g_parsedHiveLock);
    if (g_parsedHive && g_parsedHive->IsVersionOf(path, file)) {
      *parsed = g_parsedHive;
      return ERROR_SUCCESS;
    }
  }
  // Parsing happens outside the mutex, so readers never wait on another's parse. Two threads may
  // parse one version, and whichever stores last wins.
  auto fresh = std::make_shared<ParsedHive>();
  std::string text;
  uint32_t error = ReadWholeDescriptor(fd.Get(), &text);
  if (error == ERROR_SUCCESS) error = ParseRegistryHive(text, &fresh->hive);
  if (error != ERROR_SUCCESS) return error;
  fresh->Index();
  fresh->path = std::move(path);
  fresh->file = file;
  // A file too young to trust its times is still answered from this parse but not shared.
  if (HasSettled(file)) {
    std::lock_guard<std::mutex> lock(g_parsedHiveLock);
    g_parsedHive = fresh;
  }
  *parsed = std::move(fresh);
  return ERROR_SUCCESS;
}

// Runs change on the current hive under the writers' lock and stores the result when change
// answers ERROR_SUCCESS.
template <typename Change>
uint32_t UpdateHive(Change change) {
  std::string path = RegistryFilePath();
  std::error_code ignored;
  // Errors here are ignored; if the folder cannot be made, Lock reports the failure.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  FileRewrite rewrite;
  uint32_t error = rewrite.Lock(path);
  if (error != ERROR_SUCCESS) return error;
  RegistryHive hive;
  // The change is made against the content read under the lock, never the shared cache, so no
  // concurrent write is lost.
  error = ParseRegistryHive(rewrite.Content(), &hive);
  if (error != ERROR_SUCCESS) return error;
  error = change(hive);
  if (error != ERROR_SUCCESS) return error;
  return rewrite.Replace(FormatRegistryHive(hive));
}

uint32_t CheckOpenKey(const RegKey& key, uint32_t neededAccess) {
  if (!key.Valid()) return ERROR_INVALID_HANDLE;
  // Every bit of neededAccess must be in the key's mask.
  if ((key.Access() & neededAccess) != neededAccess) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

const RegistryValue* FindValueIn(const RegistryKeyRecord& record, std::u16string_view name) {
  for (const RegistryValue& value : record.values) {
    if (EqualsNoCase(value.name, name)) return &value;
  }
  return nullptr;
}

// The value of an open key in a parsed hive, or the reason there is none.
uint32_t FindParsedValue(const ParsedHive& parsed, const RegKey& key, std::u16string_view name,
                         const RegistryValue** value) {
  // A key that exists only through its descendants has no record, so every value lookup on it
  // gives ERROR_FILE_NOT_FOUND.
  if (!parsed.KeyExists(key.Root(), key.SubKey())) return ERROR_KEY_DELETED;
  const RegistryKeyRecord* record = parsed.Record(key.Root(), key.SubKey());
  *value = record ? FindValueIn(*record, name) : nullptr;
  return *value ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// The value of an open key, or the reason there is none.
uint32_t FindKeyValue(RegistryHive& hive, const RegKey& key, std::u16string_view name, RegistryValue** value) {
  // The same rules as FindParsedValue, by linear scans over an unindexed hive.
  if (!KeyExists(hive, key.Root(), key.SubKey())) return ERROR_KEY_DELETED;
  RegistryKeyRecord* record = FindRecord(hive, key.Root(), key.SubKey());
  *value = record ? FindValue(*record, name) : nullptr;
  return *value ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Size-query protocol. With null data only the size is reported. With too small a buffer *dataSize
// still gets the needed size: capacity 4 for 6 bytes sets 6 and answers ERROR_MORE_DATA.
uint32_t CopyOut(const std::vector<uint8_t>& bytes, uint8_t* data, uint32_t* dataSize) {
  if (dataSize == nullptr) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  uint32_t capacity = *dataSize;
  *dataSize = static_cast<uint32_t>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (bytes.size() > capacity) return ERROR_MORE_DATA;
  std::copy(bytes.begin(), bytes.end(), data);
  return ERROR_SUCCESS;
}

bool IsTextType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// On entry *nameSize counts units including the terminating NUL, so "abc" needs 4; on success it
// holds the length without the NUL.
uint32_t CopyNameOut(std::u16string_view source, char16_t* name, uint32_t* nameSize) {
  if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
  if (source.size() + 1 > *nameSize) return ERROR_MORE_DATA;
  CopyBounded(name, *nameSize, source);
  *nameSize = static_cast<uint32_t>(source.size());
  return ERROR_SUCCESS;
}

std::u16string Wide(const char* text) { return Utf8ToUtf16(text ? std::string_view(text) : std::string_view()); }
// Keeps a null pointer null, so the wide calls still tell a missing name from an empty one.
const char16_t* WideOrNull(const char* text, const std::u16string& wide) { return text ? wide.c_str() : nullptr; }

}  // namespace

// ---- RegKey ----

RegKey::RegKey(RegistryRoot root) : m_valid(true), m_root(root), m_access(KEY_ALL_ACCESS) {}

// The root is left as it was; only validity, path and access are cleared.
void RegKey::Close() {
  m_valid = false;
  m_subKey.clear();
  m_access = 0;
}

std::string RegistryFilePath() {
  const char* path = ::getenv("VELMORA_REGISTRY");
  return path && *path ? std::string(path) : std::string("/etc/velmora/registry.reg");
}

std::u16string_view RegistryRootName(RegistryRoot root) {
  for (const RootName& entry : kRoots) {
    if (entry.root == root) return entry.name;
  }
  return {};
}

bool RegistryRootFromName(std::u16string_view name, RegistryRoot* root) {
  for (const RootName& entry : kRoots) {
    if (EqualsNoCase(name, entry.name) || EqualsNoCase(name, entry.shortName)) {
      *root = entry.root;
      return true;
    }
  }
  return false;
}

// ---- Hive text ----

uint32_t ParseRegistryHive(std::string_view text, RegistryHive* hive) {
  // Blank and ';' lines are skipped anywhere. A repeated key line merges into the first record for
  // that key, and a value line before any key line makes the hive corrupt.
  hive->keys.clear();
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::vector<std::string> joined;
  std::vector<std::string_view> lines = LogicalLines(text, &joined);
  bool headerSeen = false;
  RegistryKeyRecord* current = nullptr;
  // Keys by folded name, so that a hive parses in time linear in its size.
  std::unordered_map<std::u16string, size_t> recordOf;
  for (std::string_view line : lines) {
    if (line.empty() || line.front() == ';') continue;
    if (!headerSeen) {
      if (line != kHeader) return ERROR_REGISTRY_CORRUPT;
      headerSeen = true;
      continue;
    }
    if (line.front() == '[') {
      RegistryRoot root;
      std::u16string subKey;
      if (line.size() < 3 || line.back() != ']' ||
          !ParseKeyPath(Utf8ToUtf16(line.substr(1, line.size() - 2)), &root, &subKey)) {
        return ERROR_REGISTRY_CORRUPT;
      }
      // The next index is offered; a key seen before gets its existing index back and keeps the
      // spelling of its first line.
      auto [found, added] = recordOf.try_emplace(FoldedKeyPath(root, subKey), hive->keys.size());
      if (added) hive->keys.push_back(RegistryKeyRecord{root, std::move(subKey), {}, std::string(line)});
      // current is set again right after each push_back, which may move the records, so it never
      // points into an old buffer.
      current = &hive->keys[found->second];
      continue;
    }
    RegistryValue value;
    if (current == nullptr || (line.front() != '"' && line.front() != '@') || !ParseValueLine(line, &value)) {
      return ERROR_REGISTRY_CORRUPT;
    }
    // The source line is kept so that FormatRegistryHive writes it back unchanged.
    value.line = line;
    PutValue(*current, std::move(value));
  }
  return ERROR_SUCCESS;
}

std::string FormatRegistryHive(const RegistryHive& hive) {
  // Records keep their order, with keys added by calls at the end, and a blank line goes before
  // each key. Lines end in LF and no byte order mark is written.
  std::string text(kHeader);
  text += "\n";
  for (const RegistryKeyRecord& record : hive.keys) {
    text += "\n";
    text += record.line.empty() ? "[" + Utf16ToUtf8(JoinKey(RegistryRootName(record.root), record.subKey)) + "]"
                                : record.line;
    text += "\n";
    for (const RegistryValue& value : record.values) text += FormatValue(value) + "\n";
  }
  return text;
}

// ---- Calls ----

uint32_t RegOpenKeyExW(const RegKey& parent, const char16_t* subKey, uint32_t /*options*/, uint32_t access,
                       RegKey* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  // result is closed first, so it is invalid after any failure; the options are ignored and access
  // is stored as given.
  result->Close();
  std::u16string path;
  uint32_t error = ResolveSubKey(parent, subKey, &path);
  if (error != ERROR_SUCCESS) return error;
  std::shared_ptr<const ParsedHive> parsed;
  error = LoadHive(&parsed);
  if (error != ERROR_SUCCESS) return error;
  // Implicit keys count, so a key with only descendant lines opens.
  if (!parsed->KeyExists(parent.Root(), path)) return ERROR_FILE_NOT_FOUND;
  *result = RegKeyAccess::Make(parent.Root(), std::move(path), access);
  return ERROR_SUCCESS;
}

uint32_t RegCreateKeyExW(const RegKey& parent, const char16_t* subKey, uint32_t access, RegKey* result,
                         uint32_t* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  result->Close();
  std::u16string path;
  uint32_t error = ResolveSubKey(parent, subKey, &path);
  if (error != ERROR_SUCCESS) return error;
  bool created = false;
  error = UpdateHive([&](RegistryHive& hive) {
    // Checked under the lock: a parent removed since it was opened gives ERROR_KEY_DELETED.
    if (!KeyExists(hive, parent.Root(), parent.SubKey())) return ERROR_KEY_DELETED;
    created = !KeyExists(hive, parent.Root(), path);
    // Every ancestor gets its own line, as an export writes them.
    for (size_t slash = path.find(u'\\'); slash != std::u16string::npos; slash = path.find(u'\\', slash + 1)) {
      FindOrAddRecord(hive, parent.Root(), std::u16string_view(path).substr(0, slash));
    }
    // An empty path names the root itself, which needs no record; the file is still rewritten.
    if (!path.empty()) FindOrAddRecord(hive, parent.Root(), path);
    return ERROR_SUCCESS;
  });
  if (error != ERROR_SUCCESS) return error;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = RegKeyAccess::Make(parent.Root(), std::move(path), access);
  return ERROR_SUCCESS;
}

uint32_t RegQueryValueExW(const RegKey& key, const char16_t* valueName, uint32_t* /*reserved*/, uint32_t* type,
                          uint8_t* data, uint32_t* dataSize) {
  uint32_t error = CheckOpenKey(key, KEY_QUERY_VALUE);
  if (error != ERROR_SUCCESS) return error;
  std::shared_ptr<const ParsedHive> parsed;
  error = LoadHive(&parsed);
  if (error != ERROR_SUCCESS) return error;
  const RegistryValue* value = nullptr;
  error = FindParsedValue(*parsed, key, NameOrDefault(valueName), &value);
  if (error != ERROR_SUCCESS) return error;
  if (type) *type = value->type;
  // The type is reported even when the buffer is too small.
  return CopyOut(value->data, data, dataSize);
}

uint32_t RegQueryValueExA(const RegKey& key, const char* valueName, uint32_t* reserved, uint32_t* type,
                          uint8_t* data, uint32_t* dataSize) {
  std::u16string name = Wide(valueName);
  uint32_t valueType = REG_NONE;
  uint32_t size = 0;
  // The first call only asks the size. If the value grows between the two calls, the second one
  // answers ERROR_MORE_DATA.
  uint32_t error = RegQueryValueExW(key, name.c_str(), reserved, &valueType, nullptr, &size);
  if (error != ERROR_SUCCESS) return error;
  std::vector<uint8_t> bytes(size);
  error = RegQueryValueExW(key, name.c_str(), reserved, &valueType, bytes.data(), &size);
  if (error != ERROR_SUCCESS) return error;
  bytes.resize(size);
  if (type) *type = valueType;
  // Text types are handed back in UTF-8, so the size the caller sees is that of the UTF-8 bytes.
  if (IsTextType(valueType)) {
    std::string narrow = Utf16ToUtf8(Utf16FromBytes(bytes.data(), bytes.size()));
    bytes.assign(narrow.begin(), narrow.end());
  }
  return CopyOut(bytes, data, dataSize);
}

uint32_t RegSetValueExW(const RegKey& key, const char16_t* valueName, uint32_t /*reserved*/, uint32_t type,
                        const uint8_t* data, uint32_t dataSize) {
  uint32_t error = CheckOpenKey(key, KEY_SET_VALUE);
  if (error != ERROR_SUCCESS) return error;
  // Null data is allowed only with a zero size.
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  std::u16string_view name = NameOrDefault(valueName);
  if (!IsStorableName(name)) return ERROR_INVALID_PARAMETER;
  // An empty line marks the value for FormatValue to write afresh.
  RegistryValue value{std::u16string(name), type, std::vector<uint8_t>(data, data + dataSize), {}};
  return UpdateHive([&](RegistryHive& hive) {
    // A key that existed only through descendants gets its own record here.
    if (!KeyExists(hive, key.Root(), key.SubKey())) return ERROR_KEY_DELETED;
    PutValue(FindOrAddRecord(hive, key.Root(), key.SubKey()), std::move(value));
    return ERROR_SUCCESS;
  });
}

uint32_t RegSetValueExA(const RegKey& key, const char* valueName, uint32_t reserved, uint32_t type,
                        const uint8_t* data, uint32_t dataSize) {
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  std::u16string name = Wide(valueName);
  std::vector<uint8_t> bytes(data, data + dataSize);
  if (IsTextType(type)) {
    // The caller's text is taken as dataSize bytes of UTF-8 and stored as UTF-16 bytes.
    bytes = Utf16Bytes(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), dataSize)));
  }
  return RegSetValueExW(key, name.c_str(), reserved, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t RegDeleteValueW(const RegKey& key, const char16_t* valueName) {
  uint32_t error = CheckOpenKey(key, KEY_SET_VALUE);
  if (error != ERROR_SUCCESS) return error;
  std::u16string_view name = NameOrDefault(valueName);
  return UpdateHive([&](RegistryHive& hive) {
    RegistryValue* value = nullptr;
    uint32_t found = FindKeyValue(hive, key, name, &value);
    if (found != ERROR_SUCCESS) return found;
    // FindKeyValue succeeded, so the record exists and the value pointer lies in its vector,
    // giving the index to erase.
    std::vector<RegistryValue>& values = FindRecord(hive, key.Root(), key.SubKey())->values;
    values.erase(values.begin() + (value - values.data()));
    return ERROR_SUCCESS;
  });
}

uint32_t RegDeleteKeyW(const RegKey& parent, const char16_t* subKey) {
  std::u16string path;
  uint32_t error = ResolveSubKey(parent, subKey, &path);
  if (error != ERROR_SUCCESS) return error;
  // path is empty only for a root, which cannot be deleted; an empty subKey otherwise names the
  // parent key itself.
  if (path.empty()) return ERROR_ACCESS_DENIED;
  return UpdateHive([&](RegistryHive& hive) {
    if (!KeyExists(hive, parent.Root(), path)) return ERROR_FILE_NOT_FOUND;
    // Only keys without subkeys can be deleted; no access right on the parent is checked.
    if (HasSubKeys(hive, parent.Root(), path)) return ERROR_ACCESS_DENIED;
    std::erase_if(hive.keys, [&](const RegistryKeyRecord& record) {
      return record.root == parent.Root() && EqualsNoCase(record.subKey, path);
    });
    return ERROR_SUCCESS;
  });
}

uint32_t RegDeleteTreeW(const RegKey& parent, const char16_t* subKey) {
  std::u16string path;
  uint32_t error = ResolveSubKey(parent, subKey, &path);
  if (error != ERROR_SUCCESS) return error;
  // With no subKey the parent itself stays and only its values and descendants go, so a missing
  // parent gives ERROR_KEY_DELETED.
  bool keepTop = subKey == nullptr || *subKey == u'\0';
  return UpdateHive([&](RegistryHive& hive) {
    if (!KeyExists(hive, parent.Root(), path)) return keepTop ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    std::erase_if(hive.keys, [&](const RegistryKeyRecord& record) {
      if (record.root != parent.Root()) return false;
      return IsBelow(record.subKey, path) || (!keepTop && EqualsNoCase(record.subKey, path));
    });
    if (keepTop) {
      if (RegistryKeyRecord* top = FindRecord(hive, parent.Root(), path)) top->values.clear();
    }
    return ERROR_SUCCESS;
  });
}

// Children come from the first path component of every record below the key, kept once each
// without regard to case, with the spelling first seen. Example: records A\B\C, A\b and A\D under
// A give B and D. The list is rebuilt and sorted on every call.
uint32_t RegEnumKeyExW(const RegKey& key, uint32_t index, char16_t* name, uint32_t* nameSize) {
  uint32_t error = CheckOpenKey(key, KEY_ENUMERATE_SUB_KEYS);
  if (error != ERROR_SUCCESS) return error;
  std::shared_ptr<const ParsedHive> parsed;
  error = LoadHive(&parsed);
  if (error != ERROR_SUCCESS) return error;
  if (!parsed->KeyExists(key.Root(), key.SubKey())) return ERROR_KEY_DELETED;
  std::vector<std::u16string> children;
  // The key's path plus the backslash after it.
  size_t skip = key.SubKey().empty() ? 0 : key.SubKey().size() + 1;
  for (const RegistryKeyRecord& record : parsed->hive.keys) {
    if (record.root != key.Root() || !IsBelow(record.subKey, key.SubKey())) continue;
    std::u16string_view rest = std::u16string_view(record.subKey).substr(skip);
    std::u16string child(rest.substr(0, rest.find(u'\\')));
    bool known = std::any_of(children.begin(), children.end(),
                             [&](const std::u16string& other) { return EqualsNoCase(other, child); });
    if (!known) children.push_back(std::move(child));
  }
  if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
  std::sort(children.begin(), children.end(),
            [](const std::u16string& a, const std::u16string& b) { return CompareNoCase(a, b) < 0; });
  return CopyNameOut(children[index], name, nameSize);
}

// Values are indexed in file order; if the name buffer is too small, the type and data are left
// untouched.
uint32_t RegEnumValueW(const RegKey& key, uint32_t index, char16_t* name, uint32_t* nameSize, uint32_t* type,
                       uint8_t* data, uint32_t* dataSize) {
  uint32_t error = CheckOpenKey(key, KEY_QUERY_VALUE);
  if (error != ERROR_SUCCESS) return error;
  std::shared_ptr<const ParsedHive> parsed;
  error = LoadHive(&parsed);
  if (error != ERROR_SUCCESS) return error;
  if (!parsed->KeyExists(key.Root(), key.SubKey())) return ERROR_KEY_DELETED;
  const RegistryKeyRecord* record = parsed->Record(key.Root(), key.SubKey());
  if (record == nullptr || index >= record->values.size()) return ERROR_NO_MORE_ITEMS;
  const RegistryValue& value = record->values[index];
  error = CopyNameOut(value.name, name, nameSize);
  if (error != ERROR_SUCCESS) return error;
  if (type) *type = value.type;
  return CopyOut(value.data, data, dataSize);
}

uint32_t RegCloseKey(RegKey& key) {
  // A key already closed answers ERROR_INVALID_HANDLE.
  if (!key.Valid()) return ERROR_INVALID_HANDLE;
  key.Close();
  return ERROR_SUCCESS;
}

// ---- Narrow names ----

uint32_t RegOpenKeyExA(const RegKey& parent, const char* subKey, uint32_t options, uint32_t access,
                       RegKey* result) {
  // Narrow names are read as UTF-8 and a null name stays null.
  std::u16string wide = Wide(subKey);
  return RegOpenKeyExW(parent, WideOrNull(subKey, wide), options, access, result);
}

uint32_t RegCreateKeyExA(const RegKey& parent, const char* subKey, uint32_t access, RegKey* result,
                         uint32_t* disposition) {
  std::u16string wide = Wide(subKey);
  return RegCreateKeyExW(parent, WideOrNull(subKey, wide), access, result, disposition);
}

uint32_t RegDeleteValueA(const RegKey& key, const char* valueName) {
  std::u16string wide = Wide(valueName);
  return RegDeleteValueW(key, WideOrNull(valueName, wide));
}

uint32_t RegDeleteKeyA(const RegKey& parent, const char* subKey) {
  std::u16string wide = Wide(subKey);
  return RegDeleteKeyW(parent, WideOrNull(subKey, wide));
}

}  // namespace platform
