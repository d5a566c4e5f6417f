/*
 * Stores page contents in a sparse file of 512-byte sectors, with a bitmap deciding whether a
 * page's slot counts as data or reads as erased. Reset fixes the geometry, the first write creates
 * the file, and Drop clears bits again. SaveBits and Export hand the state out, and Import brings
 * both back together, since the file means nothing without its bits.
 */
#include "sim/nand/DataPages.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "sim/DiskModel.h"

namespace sim {
namespace {

constexpr std::uint32_t kSector = 512;
// Together with the process id this keeps file names distinct, both between stores in one process
// and between processes running at the same time.
std::atomic<unsigned> g_fileNumber{0};

std::string NewFilePath() {
  const std::string folder = DiskFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder + "/flash-" + std::to_string(::getpid()) + "-" + std::to_string(g_fileNumber++) + ".img";
}

}  // namespace

// The bitmap is rounded up to whole 64-bit words, so 65 pages take two. Letting go of the file
// here makes the next write create a new one with the new size.
void DataPages::Reset(std::uint32_t pages, int sectorsPerPage) {
  m_pages = pages;
  m_sectors = std::max(1, sectorsPerPage);
  m_holds.assign((pages + 63) / 64, 0);
  m_file.reset();
}

bool DataPages::Open() {
  if (!m_file) m_file = DiskStore::Create(NewFilePath(), m_pages * static_cast<std::uint32_t>(m_sectors));
  return m_file != nullptr;
}

bool DataPages::Read(std::uint32_t page, int sector, int count, std::uint8_t* out) const {
  if (page >= m_pages || sector < 0 || count < 0 || sector + count > m_sectors) return false;
  if (!Holds(page) || !m_file) {
    std::memset(out, 0xFF, std::size_t{kSector} * static_cast<std::size_t>(count));
    return true;
  }
  return m_file->Read(page * static_cast<std::uint32_t>(m_sectors) + static_cast<std::uint32_t>(sector),
                      static_cast<std::uint32_t>(count), out);
}

bool DataPages::Write(std::uint32_t page, int sector, int count, const std::uint8_t* data) {
  if (page >= m_pages || sector < 0 || count < 0 || sector + count > m_sectors || !Open()) return false;
  const std::uint32_t first = page * static_cast<std::uint32_t>(m_sectors);
  // The whole slot is written, so stale bytes cannot show up. With 8 sectors, writing only sector
  // 2 stores 0xFF in the other seven. The bit is set last: a failed write leaves the page reading
  // as erased.
  if (!Holds(page)) {
    // A newly programmed page: its other frames read erased until written.
    std::vector<std::uint8_t> erased(std::size_t{kSector} * static_cast<std::size_t>(m_sectors), 0xFF);
    std::memcpy(erased.data() + std::size_t{kSector} * static_cast<std::size_t>(sector), data,
                std::size_t{kSector} * static_cast<std::size_t>(count));
    if (!m_file->Write(first, static_cast<std::uint32_t>(m_sectors), erased.data())) return false;
    m_holds[page / 64] |= std::uint64_t{1} << (page % 64);
    return true;
  }
  return m_file->Write(first + static_cast<std::uint32_t>(sector), static_cast<std::uint32_t>(count), data);
}

void DataPages::Drop(std::uint32_t firstPage, std::uint32_t count) {
  bool any = false;
  for (std::uint32_t p = firstPage; p < firstPage + count && p < m_pages; ++p) {
    if (!Holds(p)) continue;
    m_holds[p / 64] &= ~(std::uint64_t{1} << (p % 64));
    any = true;
  }
  if (any && m_file)
    m_file->Discard(firstPage * static_cast<std::uint32_t>(m_sectors), count * static_cast<std::uint32_t>(m_sectors));
}

std::uint32_t DataPages::HeldPages() const {
  std::uint32_t n = 0;
  for (std::uint64_t w : m_holds) n += static_cast<std::uint32_t>(__builtin_popcountll(w));
  return n;
}

// Bytes go out low first whatever the host's byte order, so page 10 is bit 2 of byte 1.
std::vector<std::uint8_t> DataPages::SaveBits() const {
  std::vector<std::uint8_t> out;
  out.reserve(m_holds.size() * 8);
  for (std::uint64_t w : m_holds)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

bool DataPages::Export(const std::string& path, std::string* error) const {
  std::error_code ec;
  // This test has to come before the removal, which would otherwise delete the live file's own
  // name.
  if (m_file && m_file->Path() == path && HeldPages() > 0) return true;
  std::filesystem::remove(path, ec);
  if (!m_file || HeldPages() == 0) return true;
  // A second name of the same file costs nothing; a copy only where the
  // state folder lies on another file system.
  if (::link(m_file->Path().c_str(), path.c_str()) == 0) return true;
  return m_file->Export(path, error);
}

// Builds the new bitmap and file aside and swaps them in only at the end, so a failure leaves the
// store unchanged. If no bit is set, the image is not opened.
bool DataPages::Import(const std::vector<std::uint8_t>& bits, const std::string& image) {
  if (bits.size() != m_holds.size() * 8) return false;
  std::vector<std::uint64_t> holds(m_holds.size(), 0);
  for (std::size_t i = 0; i < bits.size(); ++i) holds[i / 8] |= std::uint64_t{bits[i]} << (8 * (i % 8));
  std::shared_ptr<DiskStore> file;
  const bool any = std::any_of(holds.begin(), holds.end(), [](std::uint64_t w) { return w != 0; });
  if (any) {
    // The saved image becomes the live file (kept, not copied), as a
    // drive's flash is the same flash after a power cycle.
    file = DiskStore::Open(image, m_pages * static_cast<std::uint32_t>(m_sectors));
    if (!file) return false;
    file->Keep();
  }
  m_holds = std::move(holds);
  m_file = std::move(file);
  return true;
}

}  // namespace sim
