#include "platform/text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Substituted for every malformed UTF-8 sequence and every unpaired UTF-16 surrogate.
constexpr char32_t kReplacement = 0xFFFD;

// Picks the byte count from the code point's range. For example, U+20AC is below 0x10000, so it
// becomes the three bytes E2 82 AC. Values are assumed to be at most 0x10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Code points above the BMP are split into a surrogate pair. For example, U+1F600 minus 0x10000 is
// 0xF600, which gives 0xD800+0x3D = D83D and 0xDC00+0x200 = DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Decodes one code point at text[i], advancing i; malformed input yields U+FFFD.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  // i must be below text.size() on entry. On a bad continuation byte, i is left on that byte, so
  // it is decoded again as the next lead. For example, E2 82 'A' yields U+FFFD and then 'A'.
  unsigned char lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  // Continuation bytes 0x80–0xBF and the overlong leads C0/C1 get -1. Leads F5 and above fall into
  // the value 2 here but are rejected on the next line.
  int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
  if (extra < 0 || lead >= 0xF5) return kReplacement;
  // The lead keeps 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes.
  char32_t cp = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF, and
  // surrogate code points.
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return kReplacement;
  return cp;
}

// Folds only ASCII A–Z, so other letters compare by raw code unit.
template <typename CharT>
int FoldCase(CharT c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : static_cast<int>(c);
}

// Returns only -1, 0 or 1. When one string is a prefix of the other, the shorter one orders first.
template <typename CharT>
int CompareNoCaseImpl(std::basic_string_view<CharT> a, std::basic_string_view<CharT> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d = FoldCase(a[i]) - FoldCase(b[i]);
    if (d != 0) return d < 0 ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The digits of text after blanks and an optional sign, as a 64-bit magnitude that stops
// growing once it passes every 32-bit value.
template <typename CharT>
uint64_t LeadingNumber(std::basic_string_view<CharT> text, bool& negative) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Capping at 2^40 keeps value*10 from overflowing while staying above every 32-bit value, so
    // the callers' clamps still work.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), uint64_t{1} << 40);
  }
  return value;
}

// Clamps to the int32 range and ignores anything after the digits. For example, "12abc" gives 12,
// "" gives 0, and "-3000000000" gives INT32_MIN.
template <typename CharT>
int32_t ToInt(std::basic_string_view<CharT> text) {
  bool negative = false;
  uint64_t magnitude = LeadingNumber(text, negative);
  // A magnitude of exactly 2^31 is negated here to INT32_MIN without clamping.
  if (negative) return magnitude > uint64_t{1} << 31 ? INT32_MIN : static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// ---- printf-style formatting shared by the wide and narrow variants ----

template <typename CharT>
struct Sink {
  // Put widens each byte to CharT one by one, which is correct only because snprintf's numeric
  // output is ASCII.
  std::basic_string<CharT>& out;
  void Put(std::string_view ascii) { out.append(ascii.begin(), ascii.end()); }
};

// Appends UTF-16 text to the output, converting to UTF-8 when the output is narrow.
template <typename CharT>
void AppendText(std::basic_string<CharT>& out, std::u16string_view wide);

template <>
void AppendText<char16_t>(std::u16string& out, std::u16string_view wide) { out.append(wide); }

template <>
void AppendText<char>(std::string& out, std::u16string_view wide) { out += Utf16ToUtf8(wide); }

// Appends UTF-8 text to the output, decoding to UTF-16 when the output is wide.
template <typename CharT>
void AppendNarrow(std::basic_string<CharT>& out, std::string_view narrow);

template <>
void AppendNarrow<char16_t>(std::u16string& out, std::string_view narrow) { out += Utf8ToUtf16(narrow); }

template <>
void AppendNarrow<char>(std::string& out, std::string_view narrow) { out.append(narrow); }

// Holds one parsed % directive. Its fields are re-emitted by PrintfDirective for snprintf, or
// applied by Pad for text.
struct Directive {
  // Holds the raw flag characters. A '-' is also appended here when a '*' width is negative.
  std::string flags;
  // -1 means no width was given.
  int width = -1;
  // -1 means no precision. A negative '*' precision also acts as none in BoundedLength and
  // PrintfDirective.
  int precision = -1;
  enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrDiff, kLongDouble } length = Length::kNone;
  bool narrowText = false;  // h or S / C in a wide format, h in a narrow one
  bool wideText = false;    // l or S / C in a narrow format
};

// Pads the text appended since from up to width, measured in code units. The padding goes on the
// right with '-', otherwise it is inserted on the left. Other flags are ignored for text.
template <typename CharT>
void Pad(std::basic_string<CharT>& out, size_t from, const Directive& directive) {
  size_t written = out.size() - from;
  if (directive.width < 0 || written >= static_cast<size_t>(directive.width)) return;
  size_t fill = static_cast<size_t>(directive.width) - written;
  if (directive.flags.find('-') != std::string::npos) {
    out.append(fill, CharT(' '));
  } else {
    out.insert(from, fill, CharT(' '));
  }
}

// Rebuilds a narrow printf directive such as "%-08.3lld" from the parsed parts and a caller-chosen
// length modifier.
std::string PrintfDirective(const Directive& directive, const char* length, char conversion) {
  std::string s = "%" + directive.flags;
  if (directive.width >= 0) s += std::to_string(directive.width);
  if (directive.precision >= 0) s.append(".").append(std::to_string(directive.precision));
  s += length;
  s += conversion;
  return s;
}

// Tries a 128-byte stack buffer first. If snprintf reports a longer result, it formats again into
// an exactly sized string. An encoding error yields an empty string.
template <typename... Args>
std::string FormatNumber(const std::string& directive, Args... value) {
  char small[128];
  int n = std::snprintf(small, sizeof(small), directive.c_str(), value...);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value...);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The length modifier decides which type is pulled from args. Short and char arguments arrive
// promoted to int, so they are read as int. The "h"/"hh" passed to snprintf then narrows the
// printed value. Size and ptrdiff lengths are read as long.
std::string FormatInteger(const Directive& directive, char conversion, va_list& args) {
  bool isSigned = conversion == 'd' || conversion == 'i';
  using L = Directive::Length;
  switch (directive.length) {
    case L::kLongLong:
    case L::kMax:
      return isSigned ? FormatNumber(PrintfDirective(directive, "ll", conversion), va_arg(args, long long))
                      : FormatNumber(PrintfDirective(directive, "ll", conversion), va_arg(args, unsigned long long));
    case L::kLong:
    case L::kSize:
    case L::kPtrDiff:
      return isSigned ? FormatNumber(PrintfDirective(directive, "l", conversion), va_arg(args, long))
                      : FormatNumber(PrintfDirective(directive, "l", conversion), va_arg(args, unsigned long));
    case L::kShort:
      return isSigned ? FormatNumber(PrintfDirective(directive, "h", conversion), va_arg(args, int))
                      : FormatNumber(PrintfDirective(directive, "h", conversion), va_arg(args, unsigned int));
    case L::kChar:
      return isSigned ? FormatNumber(PrintfDirective(directive, "hh", conversion), va_arg(args, int))
                      : FormatNumber(PrintfDirective(directive, "hh", conversion), va_arg(args, unsigned int));
    default:
      return isSigned ? FormatNumber(PrintfDirective(directive, "", conversion), va_arg(args, int))
                      : FormatNumber(PrintfDirective(directive, "", conversion), va_arg(args, unsigned int));
  }
}

// A precision bounds the argument: "%.*s" may name text that has no terminator, so nothing
// past the precision is read.
template <typename TextChar>
size_t BoundedLength(const TextChar* text, int precision) {
  // Stops at the terminator or at precision units, whichever comes first.
  size_t length = 0;
  while ((precision < 0 || length < static_cast<size_t>(precision)) && text[length] != 0) ++length;
  return length;
}

// Null pointers print as "(null)". Padding is applied after conversion, so width counts output
// code units.
template <typename CharT>
void FormatString(std::basic_string<CharT>& out, const Directive& directive, bool wide, va_list& args) {
  size_t from = out.size();
  if (wide) {
    const char16_t* text = va_arg(args, const char16_t*);
    if (text == nullptr) text = u"(null)";
    AppendText(out, std::u16string_view(text, BoundedLength(text, directive.precision)));
  } else {
    const char* text = va_arg(args, const char*);
    if (text == nullptr) text = "(null)";
    AppendNarrow(out, std::string_view(text, BoundedLength(text, directive.precision)));
  }
  Pad(out, from, directive);
}

// A wide character is taken as one UTF-16 unit. A narrow byte goes through UTF-8 decoding, so a
// byte of 0x80 or above on its own becomes U+FFFD in wide output.
template <typename CharT>
void FormatChar(std::basic_string<CharT>& out, const Directive& directive, bool wide, va_list& args) {
  size_t from = out.size();
  int value = va_arg(args, int);
  if (wide) {
    char16_t c = static_cast<char16_t>(value);
    AppendText(out, std::u16string_view(&c, 1));
  } else {
    char c = static_cast<char>(value);
    AppendNarrow(out, std::string_view(&c, 1));
  }
  Pad(out, from, directive);
}

// '*' consumes the next int argument in order. Digit runs are capped at 2^20.
template <typename CharT>
int ReadNumber(const CharT*& p, va_list& args) {
  if (*p == '*') {
    ++p;
    return va_arg(args, int);
  }
  int value = 0;
  while (*p >= '0' && *p <= '9') value = std::min(value * 10 + (*p++ - '0'), 1 << 20);
  return value;
}

template <typename CharT>
void ParseLength(const CharT*& p, Directive& directive) {
  using L = Directive::Length;
  // I64 and I32 are checked before the lone I, which means size_t. I32 leaves the length at int.
  if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    directive.length = L::kLongLong;
    p += 3;
  } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
    p += 3;
  } else if (*p == 'I') {
    directive.length = L::kSize;
    ++p;
  } else if (*p == 'h') {
    // h and l double as text-width markers, so "%hs" and "%ls" pick narrow or wide strings
    // regardless of the format's own width.
    directive.narrowText = true;
    directive.length = p[1] == 'h' ? L::kChar : L::kShort;
    p += p[1] == 'h' ? 2 : 1;
  } else if (*p == 'l') {
    directive.wideText = true;
    directive.length = p[1] == 'l' ? L::kLongLong : L::kLong;
    p += p[1] == 'l' ? 2 : 1;
  } else if (*p == 'z') {
    directive.length = L::kSize;
    ++p;
  } else if (*p == 'j') {
    directive.length = L::kMax;
    ++p;
  } else if (*p == 't') {
    directive.length = L::kPtrDiff;
    ++p;
  } else if (*p == 'L') {
    directive.length = L::kLongDouble;
    ++p;
  }
}

// A wide format's %s takes wide text and a narrow format's narrow text; S swaps; h and l force.
template <typename CharT>
bool TextIsWide(const Directive& directive, CharT conversion) {
  // Example: in a narrow format with no h or l, 'S' gives false != true, so the argument is read
  // as wide text.
  constexpr bool wideFormat = sizeof(CharT) == 2;
  bool swapped = conversion == 'S' || conversion == 'C';
  if (directive.narrowText) return false;
  if (directive.wideText) return true;
  return wideFormat != swapped;
}

// Works on a va_copy, so the caller's list is left unconsumed. Helpers take ap by reference, so
// arguments are consumed left to right across directives.
template <typename CharT>
std::basic_string<CharT> FormatImpl(const CharT* format, va_list args) {
  std::basic_string<CharT> out;
  if (format == nullptr) return out;
  va_list ap;
  va_copy(ap, args);
  for (const CharT* p = format; *p != 0;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += *p++;
      continue;
    }
    Directive directive;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') directive.flags += static_cast<char>(*p++);
    if (*p == '*' || (*p >= '0' && *p <= '9')) directive.width = ReadNumber(p, ap);
    // A negative '*' width means left-justify with its magnitude. A value of -1 cannot be told
    // apart from "no width" and so produces no padding.
    if (directive.width < 0 && directive.width != -1) {
      directive.flags += '-';
      directive.width = -directive.width;
    }
    if (*p == '.') {
      ++p;
      directive.precision = ReadNumber(p, ap);
    }
    ParseLength(p, directive);
    CharT conversion = *p;
    // A format ending inside a directive stops output there and drops the partial directive.
    if (conversion == 0) break;
    ++p;
    switch (conversion) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        Sink<CharT>{out}.Put(FormatInteger(directive, static_cast<char>(conversion), ap));
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (directive.length == Directive::Length::kLongDouble) {
          Sink<CharT>{out}.Put(FormatNumber(PrintfDirective(directive, "L", static_cast<char>(conversion)), va_arg(ap, long double)));
        } else {
          Sink<CharT>{out}.Put(FormatNumber(PrintfDirective(directive, "", static_cast<char>(conversion)), va_arg(ap, double)));
        }
        break;
      case 'p':
        Sink<CharT>{out}.Put(FormatNumber(PrintfDirective(directive, "", 'p'), va_arg(ap, void*)));
        break;
      case 's': case 'S':
        FormatString(out, directive, TextIsWide(directive, conversion), ap);
        break;
      case 'c': case 'C':
        FormatChar(out, directive, TextIsWide(directive, conversion), ap);
        break;
      case 'n':
        (void)va_arg(ap, void*);  // never written: a format must not store through an argument
        break;
      default:
        // An unknown conversion is copied literally and consumes no argument.
        out += conversion;
        break;
    }
  }
  va_end(ap);
  return out;
}

// Truncates to size-1 units plus a terminator, and returns the units copied.
template <typename CharT>
size_t CopyOut(CharT* dest, size_t size, const std::basic_string<CharT>& text) {
  return CopyBounded(dest, size, std::basic_string_view<CharT>(text));
}

}  // namespace

// Each input byte yields at most one UTF-16 unit, and four bytes yield two, so reserving
// text.size() is enough.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendUtf16(out, DecodeUtf8(text, i));
  return out;
}

// Only a high surrogate directly followed by a low surrogate is combined. Any other surrogate unit
// becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else if (unit >= 0xD800 && unit < 0xE000) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

size_t WideLength(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

// With size 0 nothing is written. For example, size 4 with "hello" stores "hel" plus a terminator
// and returns 3.
size_t CopyBounded(char16_t* dest, size_t size, std::u16string_view source) {
  if (size == 0) return 0;
  size_t n = std::min(source.size(), size - 1);
  std::copy_n(source.data(), n, dest);
  dest[n] = 0;
  return n;
}

// Drops a trailing high surrogate whose pair would be cut off. For example, with maxUnits 3, the
// text a b D83D DE00 becomes "ab".
std::u16string_view CutAtCharacterBoundary(std::u16string_view text, size_t maxUnits) {
  if (text.size() <= maxUnits) return text;
  size_t length = maxUnits;
  if (length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  return text.substr(0, length);
}

size_t CopyBounded(char* dest, size_t size, std::string_view source) {
  if (size == 0) return 0;
  size_t n = std::min(source.size(), size - 1);
  std::copy_n(source.data(), n, dest);
  dest[n] = 0;
  return n;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) { return CompareNoCaseImpl(a, b); }
int CompareNoCase(std::string_view a, std::string_view b) { return CompareNoCaseImpl(a, b); }
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return CompareNoCaseImpl(a, b) == 0; }
bool EqualsNoCase(std::string_view a, std::string_view b) { return CompareNoCaseImpl(a, b) == 0; }

int32_t WideToInt(std::u16string_view text) { return ToInt(text); }
int32_t TextToInt(std::string_view text) { return ToInt(text); }

// Clamps at UINT32_MAX before negating, so a negative value wraps modulo 2^32. For example, "-1"
// gives 4294967295, while "-5000000000" gives UINT32_MAX.
uint32_t WideToULong(std::u16string_view text) {
  bool negative = false;
  uint64_t magnitude = LeadingNumber(text, negative);
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? 0u - value : value;
}

size_t FormatWV(char16_t* dest, size_t size, const char16_t* format, va_list args) {
  return CopyOut(dest, size, FormatImpl(format, args));
}

// Returns the number of code units stored, excluding the terminator.
size_t FormatW(char16_t* dest, size_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = FormatWV(dest, size, format, args);
  va_end(args);
  return n;
}

size_t FormatAV(char* dest, size_t size, const char* format, va_list args) {
  return CopyOut(dest, size, FormatImpl(format, args));
}

size_t FormatA(char* dest, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = FormatAV(dest, size, format, args);
  va_end(args);
  return n;
}

// Returns the whole formatted text without any length limit.
std::u16string StringFormatW(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = FormatImpl(format, args);
  va_end(args);
  return out;
}

std::string StringFormatA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatImpl(format, args);
  va_end(args);
  return out;
}

}  // namespace platform
