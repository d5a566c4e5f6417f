// Helpers the fuzz targets share: a private folder of the process (made
// once, the station home too) and the input written as a file for parsers
// that read files.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fuzzsupport {

// A fresh folder below /tmp, made at the first call; it is also the
// station home (TANDREL_HOME), so the engine's logs and debug files land
// there. Removed when the process ends normally.
inline const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = "/tmp/tandrel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("TANDREL_HOME", pattern.c_str(), 1);
    static std::string removed = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return pattern + "/";
  }();
  return folder;
}

// Writes the bytes to `name` in the folder and returns the path.
inline std::string WriteInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = Folder() + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

// Reads the input a few bytes at a time; past its end every read gives 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_at >= m_size; }
  std::size_t Left() const { return m_size - m_at; }
  std::uint8_t U8() { return m_at < m_size ? m_data[m_at++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
  std::uint32_t U32() { return U16() | static_cast<std::uint32_t>(U16()) << 16; }
  // Up to `n` bytes (fewer at the end).
  std::string Take(std::size_t n) {
    n = n < Left() ? n : Left();
    std::string s(reinterpret_cast<const char*>(m_data + m_at), n);
    m_at += n;
    return s;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

}  // namespace fuzzsupport
