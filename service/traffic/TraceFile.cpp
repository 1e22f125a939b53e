/*
 * Buffers trace text in a fixed array and hands it to the descriptor only when a write needs more
 * room than is left, and again on Close. Any failed open, write or close leaves a failure flag set
 * that Close reports; bytes a failed write could not store are dropped, not retried.
 */
#include "TraceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

CTraceFile::~CTraceFile() { Close(); }

bool CTraceFile::Create(const std::string& path) { return Open(path, O_TRUNC); }

bool CTraceFile::CreateNew(const std::string& path) { return Open(path, O_EXCL); }

// Closing first flushes and releases any earlier file; the failure flag then reflects only this
// open.
bool CTraceFile::Open(const std::string& path, int flags) {
  Close();
  m_fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
  m_failed = !m_fd.Valid();
  return m_fd.Valid();
}

void CTraceFile::Reserve(size_t bytes) {
  if (kBufferSize - m_used < bytes) Flush();
}

// A short write continues from where it stopped; EINTR retries, and any other error or a zero-byte
// write sets the flag and abandons the rest.
void CTraceFile::Flush() {
  size_t written = 0;
  while (written < m_used && m_fd.Valid()) {
    const ssize_t n = ::write(m_fd.Get(), m_buffer + written, m_used - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_failed = true;
      break;
    }
    written += static_cast<size_t>(n);
  }
  m_used = 0;
}

// Reserve(1) frees at least one byte, so each pass copies something; e.g. "a\nb" stores a, CR, LF,
// b, with no line end after b.
void CTraceFile::Write(std::string_view text) {
  while (!text.empty()) {
    const size_t lineEnd = text.find('\n');
    const std::string_view piece = text.substr(0, lineEnd);
    size_t copied = 0;
    while (copied < piece.size()) {
      Reserve(1);
      const size_t n = std::min(piece.size() - copied, kBufferSize - m_used);
      std::memcpy(m_buffer + m_used, piece.data() + copied, n);
      m_used += n;
      copied += n;
    }
    if (lineEnd == std::string_view::npos) return;
    Reserve(2);
    m_buffer[m_used++] = '\r';
    m_buffer[m_used++] = '\n';
    text.remove_prefix(lineEnd + 1);
  }
}

// vsnprintf answers the full length, so text of 1024 bytes or more is formatted again into a
// string of n+1 bytes; the va_list is restarted because the first call used it, and the
// terminating zero is popped.
void CTraceFile::Printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(text)) {
    Write(std::string_view(text, static_cast<size_t>(n)));
    return;
  }
  std::string whole(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(whole.data(), whole.size(), format, args);
  va_end(args);
  whole.pop_back();
  Write(whole);
}

namespace {

// "00 " to "ff " and a spare byte: one lookup and one four-byte store per dumped byte, each
// store's spare byte overwritten by the next.
struct HexCells {
  char cells[256][4];
  constexpr HexCells() : cells() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      cells[b][0] = kDigits[b >> 4];
      cells[b][1] = kDigits[b & 0x0F];
      cells[b][2] = ' ';
      cells[b][3] = 0;
    }
  }
};
constexpr HexCells kHexCells;

}  // namespace

void CTraceFile::WriteHex(const uint8_t* bytes, size_t count) {
  // A run needs run*3 bytes plus the spare byte the last cell stores, so with the 64 KiB buffer a
  // run holds at most 21845 bytes.
  constexpr size_t kMaxRun = (kBufferSize - 1) / 3;
  while (count > 0) {
    const size_t run = std::min(count, kMaxRun);
    Reserve(run * 3 + 1);
    char* out = m_buffer + m_used;
    for (size_t i = 0; i < run; ++i) std::memcpy(out + i * 3, kHexCells.cells[bytes[i]], 4);
    m_used += run * 3;
    bytes += run;
    count -= run;
  }
}

bool CTraceFile::Close() {
  if (!m_fd.Valid()) return !m_failed;
  Flush();
  if (::close(m_fd.Release()) != 0) m_failed = true;
  return !m_failed;
}
