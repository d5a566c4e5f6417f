// A memory file of UTF-16 text lines. It either works over a caller's buffer
// (which never grows) or over a buffer of its own that grows in steps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CMemStdioFile {
 public:
  // Over the caller's `size` bytes at `buffer`. With growBytes 0 the buffer
  // never grows and writes past its end fail; otherwise the first write past
  // the end moves the data into a buffer of the file's own that grows by
  // multiples of growBytes (the caller's buffer is then left alone).
  CMemStdioFile(uint8_t* buffer, size_t size, size_t growBytes);
  // An empty file with a buffer of its own.
  explicit CMemStdioFile(size_t growBytes);

  CMemStdioFile(const CMemStdioFile&) = delete;
  CMemStdioFile& operator=(const CMemStdioFile&) = delete;

  size_t GetLength() const { return m_length; }
  size_t GetPosition() const { return m_position; }
  // Clamped to the length.
  void Seek(size_t position);
  const uint8_t* GetData() const { return m_data; }

  // Reads up to `bytes` bytes from the position; returns the bytes read.
  size_t Read(void* out, size_t bytes);
  // Writes at the position, extending the length; false (nothing written)
  // when the buffer cannot grow.
  bool Write(const void* data, size_t bytes);

  // Reads up to maxChars - 1 UTF-16 units into `buffer` (terminated). When the
  // units read hold "\r\n" the line ends before it and the position moves
  // just after it; otherwise all units read are the line. Returns `buffer`,
  // or null when maxChars is 0.
  char16_t* ReadString(char16_t* buffer, size_t maxChars);
  // Reads one line of any length, ended by "\r\n" or by the end of the data;
  // a last "\n" of the line is dropped. False when the line is empty (also at
  // the end of the data). An odd last byte is never read.
  bool ReadString(std::u16string& line);
  // Writes the units (2 bytes each, little-endian, no terminator).
  bool WriteString(std::u16string_view text);

 private:
  bool Reserve(size_t bytes);
  char16_t UnitAt(size_t byteOffset) const;

  uint8_t* m_data = nullptr;
  size_t m_capacity = 0;
  size_t m_length = 0;
  size_t m_position = 0;
  size_t m_growBytes = 0;
  std::vector<uint8_t> m_own;
};
