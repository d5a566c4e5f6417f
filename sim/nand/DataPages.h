// The host data the controller's firmware keeps in the data area of the
// flash: for every page it programmed, the bytes of its sector frames. Only
// pages holding data take room: a sparse file of one slot a page (the
// page's sectors x 512 bytes) at page x slot bytes, created on the first
// write, and a bit a page saying it holds data. The NAND array drops a
// block's pages when the block is erased or a page when it is programmed
// with anything else. Pages are storage pages: aliased blocks share theirs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DiskStore;

class DataPages {
 public:
  void Reset(std::uint32_t pages, int sectorsPerPage);
  bool Holds(std::uint32_t page) const {
    return page < m_pages && (m_holds[page / 64] >> (page % 64) & 1) != 0;
  }
  // Sectors [sector, sector + count) of the page's slot; false when the
  // store cannot be read. A page that holds nothing reads 0xFF.
  bool Read(std::uint32_t page, int sector, int count, std::uint8_t* out) const;
  bool Write(std::uint32_t page, int sector, int count, const std::uint8_t* data);
  void Drop(std::uint32_t firstPage, std::uint32_t count);
  std::uint32_t HeldPages() const;

  // The held-page bits and the file, for the state folder. Export gives
  // the pages a name at `path` (a second name of the same file where it
  // can, so the state is taken back before the drive writes again; no
  // file when nothing is held); Import takes them back for the same
  // geometry, the image becoming the live file (it stays when the drive
  // goes).
  std::vector<std::uint8_t> SaveBits() const;
  bool Export(const std::string& path, std::string* error) const;
  bool Import(const std::vector<std::uint8_t>& bits, const std::string& image);

 private:
  bool Open();
  std::uint32_t m_pages = 0;
  int m_sectors = 1;
  std::vector<std::uint64_t> m_holds;
  std::shared_ptr<DiskStore> m_file;
};

}  // namespace sim
