/*
 * Keeps bytes with one position that reads and writes share, so a caller that writes and then
 * reads back must Seek first. The data pointer refers to the caller's buffer or to the file's own,
 * and Reserve is where it switches. Position stays within length and length within capacity, which
 * lets the reads subtract without wrapping.
 */
#include "engine/store/MemStdioFile.h"

#include <algorithm>
#include <cstring>

CMemStdioFile::CMemStdioFile(uint8_t* buffer, size_t size, size_t growBytes)
    : m_data(buffer), m_capacity(buffer != nullptr ? size : 0),
      m_length(buffer != nullptr ? size : 0), m_growBytes(growBytes) {}

// A step of 0 would mean a buffer that cannot grow, so it becomes 1024.
CMemStdioFile::CMemStdioFile(size_t growBytes) : m_growBytes(growBytes == 0 ? 1024 : growBytes) {}

void CMemStdioFile::Seek(size_t position) { m_position = std::min(position, m_length); }

size_t CMemStdioFile::Read(void* out, size_t bytes) {
  const size_t n = std::min(bytes, m_length - m_position);
  if (n > 0) std::memcpy(out, m_data + m_position, n);
  m_position += n;
  return n;
}

bool CMemStdioFile::Reserve(size_t bytes) {
  if (bytes <= m_capacity) return true;
  if (m_growBytes == 0) return false;
  // Rounds up to whole steps: 1025 bytes with a step of 1024 give 2048.
  const size_t steps = (bytes + m_growBytes - 1) / m_growBytes;
  std::vector<uint8_t> grown(steps * m_growBytes);
  // m_data may point into m_own, so the bytes are copied before the swap hands the old buffer to
  // `grown`, which frees it on return.
  if (m_length > 0) std::memcpy(grown.data(), m_data, m_length);
  m_own.swap(grown);
  m_data = m_own.data();
  m_capacity = m_own.size();
  return true;
}

bool CMemStdioFile::Write(const void* data, size_t bytes) {
  if (bytes == 0) return true;
  // The first test keeps the sum from wrapping to a small number that Reserve would accept.
  if (bytes > SIZE_MAX - m_position || !Reserve(m_position + bytes)) return false;
  std::memcpy(m_data + m_position, data, bytes);
  m_position += bytes;
  m_length = std::max(m_length, m_position);
  return true;
}

char16_t CMemStdioFile::UnitAt(size_t byteOffset) const {
  return static_cast<char16_t>(m_data[byteOffset] | (m_data[byteOffset + 1] << 8));
}

char16_t* CMemStdioFile::ReadString(char16_t* buffer, size_t maxChars) {
  if (buffer == nullptr || maxChars == 0) return nullptr;
  const size_t available = (m_length - m_position) / 2;
  const size_t count = std::min(maxChars - 1, available);
  size_t n = 0;
  for (; n < count; ++n) {
    const char16_t unit = UnitAt(m_position + 2 * n);
    if (unit == u'\n' && n > 0 && buffer[n - 1] == u'\r') {
      // The terminator replaces the stored '\r'; for "ab\r\n" n is 3 here and the position moves 8
      // bytes.
      buffer[n - 1] = 0;
      m_position += 2 * (n + 1);
      return buffer;
    }
    buffer[n] = unit;
  }
  buffer[n] = 0;
  m_position += 2 * n;
  return buffer;
}

bool CMemStdioFile::ReadString(std::u16string& line) {
  line.clear();
  // A line is scanned whole, so a "\r\n" is found wherever it falls.
  while (m_position + 1 < m_length) {
    const char16_t unit = UnitAt(m_position);
    m_position += 2;
    if (unit == u'\n' && !line.empty() && line.back() == u'\r') {
      line.pop_back();
      break;
    }
    line.push_back(unit);
  }
  // Steps over a lone odd byte, so the position still reaches the length.
  if (m_position + 1 >= m_length) m_position = m_length;
  if (!line.empty() && line.back() == u'\n') line.pop_back();
  return !line.empty();
}

bool CMemStdioFile::WriteString(std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return Write(bytes.data(), bytes.size());
}
