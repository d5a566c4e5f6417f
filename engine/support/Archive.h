// A portable binary archive: the byte stream that engine records store
// themselves into and load themselves back from (bad-column sets, the
// pre-scan result file). Every number is little-endian whatever the host.
//
// Loading never reads past the given bytes. The first short read or refused
// count puts the archive into a failed state that stays: every later read
// yields zeros, so a loader can read on and check Good() once at the end of a
// record, and nothing it reads afterwards can drive an allocation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

class CArchive {
 public:
  enum Mode { store, load };

  // store: appends to `buffer`; load: reads it (it must outlive the archive).
  CArchive(std::vector<uint8_t>& buffer, Mode mode);
  // Loading form over `size` bytes at `data`.
  CArchive(const uint8_t* data, size_t size);

  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  bool IsStoring() const { return m_sink != nullptr; }
  bool IsLoading() const { return m_sink == nullptr; }

  // False after a short read, a refused count or an explicit Fail().
  bool Good() const { return m_error.empty(); }
  // Why the archive failed (the first reason); empty while it is good.
  const std::string& Error() const { return m_error; }
  // Marks the archive failed; the first reason is kept.
  void Fail(const std::string& why);

  // Bytes consumed (loading) or written (storing) so far.
  size_t Position() const;
  // Loading: bytes left to read; storing: 0.
  size_t Remaining() const;

  void Write(const void* data, size_t bytes);
  // Copies `bytes` bytes into `data`. On a short read the archive fails,
  // `data` is zero-filled and nothing is consumed.
  bool Read(void* data, size_t bytes);

  template <typename T>
  CArchive& operator<<(T value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integers only");
    using U = std::make_unsigned_t<T>;
    uint8_t bytes[sizeof(T)];
    U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    Write(bytes, sizeof bytes);
    return *this;
  }

  template <typename T>
  CArchive& operator>>(T& value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integers only");
    using U = std::make_unsigned_t<T>;
    uint8_t bytes[sizeof(T)];
    Read(bytes, sizeof bytes);
    U bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
    value = static_cast<T>(bits);
    return *this;
  }

  // Stores or loads one value, whichever this archive does.
  template <typename T>
  void Transfer(T& value) {
    if (IsStoring()) {
      *this << value;
    } else {
      *this >> value;
    }
  }

  // Loads a 32-bit element count and checks it before anything is allocated
  // for it: a negative count, one above `maxCount`, or one whose elements
  // (at least `minBytesEach` bytes each) could not fit into the bytes left
  // fails the archive and gives 0.
  int32_t ReadCount(size_t minBytesEach, size_t maxCount = 0x7FFFFFFF);

  // A raw block of 32-bit integers (count × 4 bytes, no count stored).
  void WriteInts(const std::vector<int32_t>& values);
  // Loads `count` 32-bit integers into `values`; fails when they are not there.
  bool ReadInts(std::vector<int32_t>& values, int32_t count);

 private:
  std::vector<uint8_t>* m_sink = nullptr;
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_pos = 0;
  std::string m_error;
};
