/*
 * Lays table bytes out as linked records with headers on flash pages and keeps the resulting page
 * images for lookup by index. AllocPages sets the data length and page list, and BuildPages relies
 * on both: it cuts the data through BuildUnit and closes each page through BuildPageImage. A
 * page's last unit links to the program address of the following page, so the page list must be
 * complete before units are built. The main copy has its own members, while copies 0 to 3 sit in
 * parallel arrays. Table dumps go through a process-wide map and mutex; pages without table data
 * are built from fill pieces.
 */
#include "engine/table/TableObject.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/entry/Entry.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/FileHelpers.h"
#include "engine/support/RandomFill.h"
#include "engine/support/Randomizer.h"
#include "platform/paths/StationPaths.h"

namespace {

// The shift widens to int, so the cast is what drops the bits above 16: 0x8102 becomes 0x0281.
uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// The seeds: a 16-bit Galois LFSR (taps 0xB400) stepped 7 times between
// seeds; it never reaches 0, so every seed drives the randomizer.
constexpr std::array<uint16_t, kDefaultSeedCount> MakeDefaultSeeds() {
  // Evaluated at compile time. The first step shows the pattern: 0xACE1 has its low bit set, so it
  // shifts to 0x5670 and the XOR gives 0xE270. Changing the start, the taps or the step count
  // changes every fill pattern derived from the seeds.
  std::array<uint16_t, kDefaultSeedCount> seeds{};
  uint16_t state = 0xACE1;
  for (auto& seed : seeds) {
    for (int step = 0; step < 7; ++step) {
      const bool low = (state & 1) != 0;
      state = static_cast<uint16_t>(state >> 1);
      if (low) state ^= 0xB400;
    }
    seed = state;
  }
  return seeds;
}
constexpr std::array<uint16_t, kDefaultSeedCount> kDefaultSeeds = MakeDefaultSeeds();

// Reads the first header field back from its flash form byte by byte, so neither host byte order
// nor alignment matters.
uint16_t ReadSlotOffset(const uint8_t* unit) { return static_cast<uint16_t>((unit[0] << 8) | unit[1]); }

// Any type other than 3 and 4 gives random bytes, not just type 2.
void FillPiece(uint8_t* data, int length, int fillType) {
  if (fillType == 3) {
    std::memset(data, 0xFF, length);
  } else if (fillType == 4) {
    std::memset(data, 0x00, length);
  } else {
    FillRandom(data, static_cast<unsigned>(length), 0);
  }
}

}  // namespace

uint16_t DefaultRandSeed(int i) {
  // The second modulo brings negative indexes into range: for -1 the remainder is -1, adding 128
  // gives 127, and entry 127 is used.
  const int index = ((i % kDefaultSeedCount) + kDefaultSeedCount) % kDefaultSeedCount;
  return kDefaultSeeds[index];
}

const char* TableKindName(int kind) {
  switch (kind) {
    case INDEX_TABLE: return "INDEX_TABLE";
    case INDEX_NEW_TABLE: return "INDEX_NEW_TABLE";
    case BADCOLUMN_TABLE: return "BADCOLUMN_TABLE";
    case CONFIG_TABLE: return "CONFIG_TABLE";
    case EXTERNCODE_TABLE: return "EXTERNCODE_TABLE";
    case READRETRY_TABLE: return "READRETRY_TABLE";
    case RANDSEED_TABLE: return "RANDSEED_TABLE";
    case USBINFO_TABLE: return "USBINFO_TABLE";
    case MPINFO_TABLE: return "MPINFO_TABLE";
    case EXTERNCODE_NEW_TABLE: return "EXTERNCODE_NEW_TABLE";
    case READRETRY_NEW_TABLE: return "READRETRY_NEW_TABLE";
    case PARTITION_TABLE: return "PARTITION_TABLE";
    default: return "UNKNOWN_TABLE";
  }
}

void WriteUnitHeader(uint8_t* out, uint16_t slotOffset, uint16_t lengthWord, uint8_t slotIndex, uint32_t link,
                     const uint8_t* extra) {
  // Zero-initialised, so the three padding bytes, and the extra bytes when none are given, reach
  // the flash as zeros.
  TableUnitHeader header{};
  header.slotOffset = slotOffset;
  header.lengthWord = lengthWord;
  header.slotIndex = slotIndex;
  header.link = link;
  if (extra != nullptr) std::memcpy(header.extra, extra, sizeof header.extra);
  SwapUnitHeader(header);
  // Copied as bytes because the target may sit at any alignment inside an image. The swap has to
  // come first, since the struct is filled in host order.
  std::memcpy(out, &header, sizeof header);
}

// The swap is its own inverse and unconditional, so it yields big-endian fields on a little-endian
// host. The slot index, padding and extra bytes are single bytes and need no conversion.
void SwapUnitHeader(TableUnitHeader& header) {
  header.slotOffset = Swap16(header.slotOffset);
  header.lengthWord = Swap16(header.lengthWord);
  header.link = Swap32(header.link);
}

CTableObject::CTableObject(CEntry* entry, ITableSite* site, int variant)
    : m_variant(variant), m_entry(entry), m_site(site) {}

CTableObject::~CTableObject() = default;

// Rounds up to whole 128-byte units, then adds 128 bytes a page for the fill unit, so unit numbers
// can run over data and fill units alike. With 1000 bytes and 4 slots: 1024 bytes are 8 data
// units, at 3 a page that takes 3 pages, and the data length becomes 1024 + 384 = 1408, or 11
// units.
CTableObject::Sizing CTableObject::SizeTable(int rawLength, int slots) {
  const int rounded = (std::max(rawLength, 0) + 127) / 128 * 128;
  const int units = rounded / 128;
  if (slots <= 0) return {rounded, 0};
  // A single-slot page has no room for a fill unit, so each unit takes a page; this also keeps the
  // division below from dividing by zero.
  if (slots == 1) return {rounded, units};
  const int pages = (units + slots - 2) / (slots - 1);
  return {rounded + pages * 128, pages};
}

// Classifies unit a of n with d slots a page; slot 1 is the fill unit. With d = 4 and n = 11, unit
// 0 links to the next slot, 1 is fill, 3 ends the page and 10 is last.
CTableObject::UnitPlace CTableObject::GetUnitKind(int a, int d, int n) {
  if (d <= 1) return {a == n - 1 ? UNIT_LAST : UNIT_PAGE_END, 0};
  if (a % d == 1) return {UNIT_FILL, 0};
  // With two slots the fill unit is the page's final unit, so the data unit before it must carry
  // the page-end or last link; t = 1 shifts the tests by that one unit.
  const int t = d == 2 ? 1 : 0;
  // The second test covers a final page holding one data unit and its fill unit: with d = 4 and n
  // = 10, unit 8 is last although unit 9 follows it.
  if (a == n - 1 - t || (a + 2 == n && a % d == 0)) return {UNIT_LAST, t};
  if ((a + t + 1) % d == 0) return {UNIT_PAGE_END, t};
  return {UNIT_NEXT_SLOT, t};
}

// The length and page list are replaced before the search starts, so a failed search returns 0
// with the pages found so far still listed and marked used. With no slots, both stay as they were.
int CTableObject::AllocPages(int rawLength, const char* noValidText, const char* unit) {
  const int slots = m_site->GetSlotCount();
  if (slots <= 0) {
    m_site->AddError(noValidText, unit, __LINE__);
    return 0;
  }
  const Sizing sizing = SizeTable(rawLength, slots);
  m_dataLength = sizing.dataLength;
  m_pages.clear();
  uint32_t start = m_site->GetFirstPage();
  for (int i = 0; i < sizing.pages; ++i) {
    const int64_t page = m_site->GetNextValidPage(start, 0);
    if (page < 0) {
      m_site->AddError("GetNextValidPage fail", unit, __LINE__);
      return 0;
    }
    m_pages.push_back(static_cast<uint32_t>(page));
    // Marking has to precede the next search, which starts at this same page and would otherwise
    // find it again.
    m_site->MarkPageUsed(static_cast<uint32_t>(page));
    start = static_cast<uint32_t>(page);
  }
  return 1;
}

// Alternates 0x55 and 0xAA over 258 bytes and randomizes them with a seed chosen by the converted
// address modulo 128; a converted value of 300 picks seed 44. The caller provides room for all 258
// bytes.
void CTableObject::FillUnitPattern(uint16_t address, uint8_t* out) const {
  uint8_t pattern[tableunit::kFillBytes];
  for (int i = 0; i < tableunit::kFillBytes; ++i) pattern[i] = (i % 2) == 0 ? 0x55 : 0xAA;
  std::memset(out, 0, tableunit::kFillBytes);
  const uint32_t converted = m_site->ConvertProgramValue(address);
  RandomizeBuffer(pattern, tableunit::kFillBytes, DefaultRandSeed(static_cast<int>(converted % 128)), out);
}

// The position a gives page p and slot s, GetUnitKind gives the link type, and the payload is then
// either the fill pattern or 128 data bytes. The result is not padded to 512 bytes; BuildPages
// does that. An index out of range empties `out` and returns 0.
int CTableObject::BuildUnit(int a, const uint8_t* data, std::vector<uint8_t>& out, int length) {
  using namespace tableunit;
  const int d = m_site->GetSlotCount();
  const int dataLength = length < 0 ? m_dataLength : length;
  const int n = dataLength / kDataBytes;
  if (d <= 0 || a < 0 || a >= n) {
    out.clear();
    return 0;
  }
  const int p = a / d;
  const int s = a % d;
  const UnitPlace place = GetUnitKind(a, d, n);
  uint16_t lengthWord = kDataWord;
  uint32_t link = 0;
  switch (place.kind) {
    case UNIT_FILL:
      lengthWord = kFillWord;
      break;
    case UNIT_LAST:
      link = kLinkLast;
      break;
    case UNIT_PAGE_END: {
      // For a page-end unit this is p + 1; t steps over the trailing fill unit of a two-slot page.
      // With d = 2, unit 4 gives (4 + 1 + 1) / 2 = 3.
      const int next = (a + place.t + 1) / d;
      const int64_t page = GetPageAddress(m_pageBase + next);
      // The mask keeps the address out of the bits above 24, where the link flags sit. A following
      // page outside the list gives address 0.
      const uint32_t address = page < 0 ? 0 : (m_site->GetProgramAddress(static_cast<uint32_t>(page)) & 0xFFFFFF);
      // The MPINFO table stores the bare address; for other kinds address 0x12345 becomes link
      // 0x2012345.
      link = m_kind == MPINFO_TABLE ? address : (address | kLinkNextPage);
      break;
    }
    case UNIT_NEXT_SLOT: {
      // From slot 0 the link jumps over the fill unit in slot 1 to slot 2; later slots link to
      // their direct neighbour.
      const int slot = s == 0 ? (a + place.t + 2) % d : (a + place.t + 1) % d;
      link = kLinkNextSlot + static_cast<uint32_t>(m_site->GetSlotStart(slot));
      break;
    }
  }
  const int bytes = place.kind == UNIT_FILL ? kFillBytes : kDataBytes;
  out.assign(kHeaderBytes + bytes, 0);
  WriteUnitHeader(out.data(), static_cast<uint16_t>(m_site->GetSlotStart(s)), lengthWord, static_cast<uint8_t>(s), link);
  if (place.kind == UNIT_FILL) {
    const int64_t page = GetPageAddress(m_pageBase + p);
    const uint32_t address = page < 0 ? 0 : m_site->GetProgramAddress(static_cast<uint32_t>(page));
    FillUnitPattern(static_cast<uint16_t>(address & 0xFFFF), out.data() + kHeaderBytes);
  } else {
    // Turns the unit number into an index among data units by leaving out one fill unit a page.
    // With d = 4, unit 6 is p = 1, s = 2, so k = 3 + 2 - 1 = 4.
    const int k = d > 1 ? (d - 1) * p + s - (s > 1 ? 1 : 0) : a;
    // Without data, or past its end, the payload keeps the zeros from the assign above.
    if (data != nullptr && (k + 1) * kDataBytes <= dataLength) {
      std::memcpy(out.data() + kHeaderBytes, data + static_cast<size_t>(k) * kDataBytes, kDataBytes);
    }
  }
  return static_cast<int>(out.size());
}

// Splits the range into pieces of up to 492 bytes, each in its own zero-padded 512-byte record:
// 1000 bytes give pieces of 492, 492 and 16, with length words 0xC1EC, 0xC1EC and 0xC010.
void CTableObject::AppendGapRecords(std::vector<uint8_t>& image, int offset, int length, uint8_t slotIndex) const {
  using namespace tableunit;
  for (int done = 0; done < length; done += kGapMaxBytes) {
    const int n = std::min(kGapMaxBytes, length - done);
    const size_t at = image.size();
    image.resize(at + kRecordBytes, 0);
    uint8_t* record = image.data() + at;
    WriteUnitHeader(record, static_cast<uint16_t>(offset + done), static_cast<uint16_t>(kGapWord | n), slotIndex, 0);
    FillRandom(record + kHeaderBytes, static_cast<unsigned>(n), 0);
    // Comes after the random fill, which would otherwise overwrite the marked bits.
    m_site->MarkBadColumnBits(record + kHeaderBytes, offset + done, n);
  }
}

// Expects whole 512-byte records in slot order starting at slot 0, since the record number is used
// as the slot number. Slot positions are read back from the unit headers.
std::vector<uint8_t> CTableObject::BuildPageImage(const std::vector<uint8_t>& units) {
  using namespace tableunit;
  std::vector<uint8_t> image;
  const int count = static_cast<int>(units.size() / kRecordBytes);
  for (int i = 0; i < count; ++i) {
    const uint8_t* unit = units.data() + static_cast<size_t>(i) * kRecordBytes;
    image.insert(image.end(), unit, unit + kRecordBytes);
    const int off = ReadSlotOffset(unit);
    const int len = m_site->GetSlotLength(i);
    // The last unit's gap runs to the end of the shape page, so on a partly filled page it also
    // covers the unused slots.
    const int next = i + 1 < count ? ReadSlotOffset(unit + kRecordBytes) : m_site->GetShapePageBytes();
    const int gap = next - off - len;
    // A gap of 4 bytes is left without a record, one of 5 gets one. A negative gap adds nothing
    // either.
    if (gap > kSmallGap) AppendGapRecords(image, off + len, gap, static_cast<uint8_t>(i));
  }
  return image;
}

// Growing the list leaves skipped pages with empty images, which GetPageImage reports as null. The
// copy and index are not checked here.
void CTableObject::SetPageImage(int copy, int index, std::vector<uint8_t> image) {
  auto& images = copy < 0 ? m_images : m_copyImages[copy];
  if (static_cast<int>(images.size()) <= index) images.resize(index + 1);
  images[index] = std::move(image);
}

bool CTableObject::LinksFit(int copy) const {
  for (uint32_t page : PagesOf(copy)) {
    if (m_site->GetProgramAddress(page) > tableunit::kLinkLast) {
      m_site->AddError(std::string(TableKindName(m_kind)) + ": page address above the 24 bits of a link", "TableObject",
                       __LINE__);
      return false;
    }
  }
  return true;
}

int CTableObject::BuildPages(const uint8_t* data) {
  using namespace tableunit;
  // Checked before anything is built, because a wider address would run into the link's flag bits.
  if (!LinksFit(-1)) return 0;
  // Works on a private copy so that a loaded dump can replace the bytes without touching the
  // caller's data. `data` must hold the full m_dataLength bytes, fill allowance included.
  std::vector<uint8_t> buffer(data, data + m_dataLength);
  const std::string path = DefaultDumpPath();
  // Load and save test IsLoadTable in opposite ways, so at most one of them acts: edited tables
  // are read in, or built ones are written out.
  LoadTableData(buffer.data(), m_dataLength, path);
  SaveTableData(buffer.data(), m_dataLength, path);

  m_images.assign(m_pages.size(), {});
  const int n = m_dataLength / kDataBytes;
  const int d = std::max(m_site->GetSlotCount(), 1);
  std::vector<uint8_t> page;
  std::vector<uint8_t> unit;
  int pageIndex = 0;
  auto close = [&] {
    SetPageImage(-1, pageIndex++, m_site->IsPlainImage() ? page : BuildPageImage(page));
    page.clear();
  };
  for (int a = 0; a < n; ++a) {
    BuildUnit(a, buffer.data(), unit);
    // BuildPageImage steps through the page in 512-byte records, so each unit is padded before it
    // is appended.
    unit.resize(kRecordBytes, 0);
    page.insert(page.end(), unit.begin(), unit.end());
    if ((a + 1) % d == 0) close();
  }
  // The final page may have fewer units than slots and is then not closed inside the loop.
  if (!page.empty()) close();
  return 1;
}

int CTableObject::GetPageCount(int copy) const {
  if (!IsValidCopy(copy)) return 0;
  return static_cast<int>(PagesOf(copy).size());
}

int64_t CTableObject::GetPageAddress(int index, int copy, int relative) const {
  if (!IsValidCopy(copy)) return -1;
  const auto& pages = PagesOf(copy);
  if (index < 0 || index >= static_cast<int>(pages.size())) return -1;
  const uint32_t page = pages[index];
  // Without an entry or flash setting a relative request falls back to the absolute page.
  if (relative == 0 || m_entry == nullptr || m_entry->GetFlashSetting() == nullptr) return page;
  const FlashSetting* setting = m_entry->GetFlashSetting();
  const uint32_t perChip = static_cast<uint32_t>(setting->PhysicPageOfBlock) * setting->PhysicBlockOfBank *
                           setting->BankOfChip;
  return perChip == 0 ? page : page % perChip;
}

int CTableObject::FindPage(uint32_t page, int copy) const {
  if (!IsValidCopy(copy)) return -1;
  const auto& pages = PagesOf(copy);
  const auto it = std::find(pages.begin(), pages.end(), page);
  return it == pages.end() ? -1 : static_cast<int>(it - pages.begin());
}

// The pointer refers to the stored image and stays valid only until that image or its list is
// replaced. The length is zeroed first, so each null return reports 0.
const uint8_t* CTableObject::GetPageImage(int index, int* length, int copy) const {
  if (length != nullptr) *length = 0;
  if (!IsValidCopy(copy)) return nullptr;
  const auto& images = copy < 0 ? m_images : m_copyImages[copy];
  if (index < 0 || index >= static_cast<int>(images.size()) || images[index].empty()) return nullptr;
  if (length != nullptr) *length = static_cast<int>(images[index].size());
  return images[index].data();
}

int CTableObject::GetDataLength(int copy) const {
  if (!IsValidCopy(copy)) return 0;
  return copy < 0 ? m_dataLength : m_copyDataLength[copy];
}

int CTableObject::GetDataCapacity() const {
  const int slots = m_site->GetSlotCount();
  // Takes off one fill unit a page: 1408 bytes on 3 pages leave 1408 - 384 = 1024. The result
  // depends on the page list, so it is meaningful after allocation.
  const int fill = slots > 1 ? static_cast<int>(m_pages.size()) * tableunit::kDataBytes : 0;
  return std::max(m_dataLength - fill, 0);
}

// Searches copies 0 to 3 and not the main page list; the lowest matching copy wins.
int CTableObject::FindCopyOfPage(uint32_t page) const {
  if (m_perCollsetCopies == 0) return -1;
  for (int copy = 0; copy < kCopies; ++copy) {
    if (FindPage(page, copy) >= 0) return copy;
  }
  return -1;
}

int64_t CTableObject::GetFirstPageAddress() const { return m_pages.empty() ? -1 : m_pages.front(); }

std::string CTableObject::DefaultDumpPath() const { return m_site->GetDumpPath(TableKindName(m_kind)); }

namespace {

// The dumps this process last wrote: a run builds the same table several
// times (trial allocations, backups), and writing a file again with the
// bytes it already holds cost more than building the table. A dump is
// written again unless the file is still the one written (same inode, size
// and change time) and its bytes would be the same.
struct WrittenDump {
  uint64_t digest = 0;
  struct stat seen {};
};
// Guards g_dumps and is held through the whole save, so two threads cannot write the same dump at
// once.
std::mutex g_dumpLock;
std::map<std::string, WrittenDump> g_dumps;

// Each byte is XORed in before the multiply, which makes the result depend on byte order; the
// length is mixed in last.
uint64_t DumpDigest(const uint8_t* data, int length) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < length; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h ^ static_cast<uint64_t>(length);
}

// Size and inode alone would miss an edit in place that keeps the length; the modification and
// change times reveal it.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// Returns 1 both when the file was written and when it was already up to date; 0 means nothing to
// save, loading mode or a failed write.
int CTableObject::SaveTableData(const uint8_t* data, int length, const std::string& path) {
  if (path.empty() || data == nullptr || length <= 0 || m_site->IsLoadTable()) return 0;
  const uint64_t digest = DumpDigest(data, length);
  std::lock_guard<std::mutex> hold(g_dumpLock);
  struct stat now {};
  auto it = g_dumps.find(path);
  if (it != g_dumps.end() && it->second.digest == digest && ::stat(path.c_str(), &now) == 0 &&
      SameFile(now, it->second.seen))
    return 1;
  // Written over the old bytes and cut to length, not truncated first: a
  // file truncated to nothing and written again is flushed at its close.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  bool good = WriteAll(fd, data, static_cast<size_t>(length));
  struct stat written {};
  // Cuts the file only when it is longer than the new data, as after a write of `length` bytes
  // over a larger old dump.
  good = good && ::fstat(fd, &written) == 0 && (written.st_size == length || ::ftruncate(fd, length) == 0);
  // The close is evaluated first so the descriptor is released even after a failed write, and a
  // close error also counts as failure.
  good = ::close(fd) == 0 && good;
  WrittenDump dump;
  dump.digest = digest;
  // Taken after the close so that the remembered size and times are those of the finished file,
  // which the next call compares against.
  if (good && ::stat(path.c_str(), &dump.seen) == 0) {
    g_dumps[path] = dump;
    return 1;
  }
  // Forgetting the entry makes the next save write the file again rather than trust an outdated
  // record.
  g_dumps.erase(path);
  return good ? 1 : 0;
}

// Bytes of the file beyond `length` are ignored, and when the file cannot be opened the data stays
// as built.
int CTableObject::LoadTableData(uint8_t* data, int length, const std::string& path) {
  if (path.empty() || data == nullptr || length <= 0 || !m_site->IsLoadTable()) return 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return 0;
  // A short file leaves the rest as built.
  file.read(reinterpret_cast<char*>(data), length);
  return 1;
}

namespace {

// Pieces of 492 bytes over `bytes` page bytes, each in its own 512-byte
// record; the bad-column bits of the plane and shape set when a site is given.
int WriteFillPieces(uint8_t* out, int capacity, int bytes, int fillType, const ITableSite* site, int plane,
                    int shape) {
  using namespace tableunit;
  if (out == nullptr || bytes <= 0) return 0;
  // Rounds up, and each piece is full length: 1000 bytes give 3 pieces and an image of 1536 bytes,
  // the third starting at page byte 984.
  const int pieces = (bytes + kGapMaxBytes - 1) / kGapMaxBytes;
  const int total = pieces * kRecordBytes;
  // Tested before the first write, so a buffer that is too small is left untouched.
  if (total > capacity) return 0;
  std::memset(out, 0, total);
  for (int i = 0; i < pieces; ++i) {
    uint8_t* record = out + static_cast<size_t>(i) * kRecordBytes;
    WriteUnitHeader(record, static_cast<uint16_t>(kGapMaxBytes * i), kFillPieceWord | kGapMaxBytes, 0, 0);
    FillPiece(record + kHeaderBytes, kGapMaxBytes, fillType);
    // Marks go in after the fill so it cannot wipe them; the offset is the piece's place in the
    // page, not in the image, where headers and padding also count.
    if (site != nullptr) site->MarkBadColumnBitsOf(plane, shape, record + kHeaderBytes, kGapMaxBytes * i, kGapMaxBytes);
  }
  return total;
}

}  // namespace

int CTableObject::BuildFillPage(uint8_t* out, int size, int pageBytes, int shapeCount, int fillType, int plane,
                                int shape) {
  // Guards the division below; one shape's share of the page is what gets filled.
  if (shapeCount <= 0 || pageBytes <= 0) return 0;
  return WriteFillPieces(out, size, pageBytes / shapeCount, fillType, m_site, plane, shape);
}

int BuildTestTableData(uint8_t* out, int capacity, int size, int divisor, int fillType) {
  if (divisor <= 0 || size <= 0) return 0;
  // The null site turns bad-column marking off, so plane and shape are unused.
  return WriteFillPieces(out, capacity, size / divisor, fillType, nullptr, 0, 0);
}

void CTableObject::LogPages() {
  // Flag bit 0x08 selects the longer line, whose WordLine value is the page's program address from
  // the site.
  const bool wordLine = m_entry != nullptr && m_entry->GetFlashSetting() != nullptr &&
                        (m_entry->GetFlashSetting()->NandFlashFlag & 0x08) != 0;
  char line[160];
  for (size_t i = 0; i < m_pages.size(); ++i) {
    if (wordLine) {
      std::snprintf(line, sizeof line, "%s[%d], PageAddr=0x%x, WordLine=0x%x", TableKindName(m_kind),
                    static_cast<int>(i), m_pages[i], m_site->GetProgramAddress(m_pages[i]));
    } else {
      std::snprintf(line, sizeof line, "%s[%d], PageAddr=0x%x", TableKindName(m_kind), static_cast<int>(i),
                    m_pages[i]);
    }
    m_site->LogMp(line);
  }
}
