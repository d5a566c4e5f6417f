/*
 * Appends to a caller's vector when storing and walks a byte range when loading; a non-null sink
 * pointer tells the two apart. Counts, integers and blocks are all loaded through Read, so its
 * failure check and zero filling cover them too.
 */
#include "engine/support/Archive.h"

#include <cstring>

CArchive::CArchive(std::vector<uint8_t>& buffer, Mode mode) {
  if (mode == store) {
    m_sink = &buffer;
  } else {
    m_data = buffer.data();
    m_size = buffer.size();
  }
}

CArchive::CArchive(const uint8_t* data, size_t size) : m_data(data), m_size(data != nullptr ? size : 0) {}

void CArchive::Fail(const std::string& why) {
  // A non-empty m_error is itself the failed state, so an empty reason has to be replaced.
  if (m_error.empty()) m_error = why.empty() ? std::string("archive failed") : why;
}

size_t CArchive::Position() const { return IsStoring() ? m_sink->size() : m_pos; }

size_t CArchive::Remaining() const { return IsStoring() ? 0 : m_size - m_pos; }

void CArchive::Write(const void* data, size_t bytes) {
  if (!IsStoring()) {
    Fail("write on a loading archive");
    return;
  }
  if (bytes == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  m_sink->insert(m_sink->end(), p, p + bytes);
}

bool CArchive::Read(void* data, size_t bytes) {
  if (bytes == 0) return Good();
  if (IsStoring()) {
    Fail("read on a storing archive");
  } else if (Good() && bytes > Remaining()) {
    Fail("archive ends after " + std::to_string(m_size) + " bytes, " + std::to_string(bytes) +
         " more asked at " + std::to_string(m_pos));
  }
  // Also reached by the failures recorded just above; the zero fill keeps operator>> from building
  // a value out of uninitialised bytes.
  if (!Good()) {
    std::memset(data, 0, bytes);
    return false;
  }
  std::memcpy(data, m_data + m_pos, bytes);
  m_pos += bytes;
  return true;
}

int32_t CArchive::ReadCount(size_t minBytesEach, size_t maxCount) {
  const size_t at = m_pos;
  int32_t count = 0;
  *this >> count;
  if (!Good()) return 0;
  if (count < 0) {
    Fail("negative count " + std::to_string(count) + " at " + std::to_string(at));
    return 0;
  }
  const auto n = static_cast<size_t>(count);
  // Remaining no longer includes the count's own four bytes. Dividing avoids an overflowing
  // product: with 10 bytes left and 4 each, 2 passes and 3 is refused.
  if (n > maxCount || (minBytesEach > 0 && n > Remaining() / minBytesEach)) {
    Fail("count " + std::to_string(count) + " at " + std::to_string(at) + " does not fit the archive");
    return 0;
  }
  return count;
}

void CArchive::WriteInts(const std::vector<int32_t>& values) {
  for (int32_t v : values) *this << v;
}

bool CArchive::ReadInts(std::vector<int32_t>& values, int32_t count) {
  values.clear();
  if (count <= 0) return Good();
  // Tested before the resize, so an oversized count allocates nothing; a storing archive has 0
  // remaining and fails here too.
  if (static_cast<size_t>(count) > Remaining() / 4) {
    Fail("block of " + std::to_string(count) + " integers at " + std::to_string(m_pos) + " is cut short");
    return false;
  }
  values.resize(static_cast<size_t>(count));
  for (auto& v : values) *this >> v;
  return Good();
}
