// How the simulated controller reads the system tables it finds on the
// flash: the 512-byte records of a programmed table page, the boot page
// among the fixed candidates, and the table data that a walk of page links
// gathers. The controller's own reading of the formats; it shares nothing
// with the engine's table builders.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/Drive.h"

namespace sim {

// One record of a page image: a 20-byte big-endian header and its data.
struct TableRecord {
  std::uint16_t slot = 0;        // byte position of the record's slot in the page
  std::uint16_t lengthWord = 0;  // bits 0-13 data bytes; bit 15 fill or gap
  std::uint8_t index = 0;        // header byte 4
  std::uint32_t link = 0;        // header bytes 8-11
  std::vector<std::uint8_t> data;
  bool IsData() const { return (lengthWord & 0x8000) == 0; }
};

inline constexpr int kTableRecordBytes = 512;
inline constexpr int kTableHeaderBytes = 20;
inline constexpr std::uint16_t kBootRecordWord = 0x0008;
inline constexpr std::uint32_t kTableEndLink = 0xFFFFFF;

// Splits an A7 data phase into its records. False with the reason for a
// size that is not whole records or a record whose data would pass it.
bool ParseTableImage(const std::uint8_t* image, std::size_t size, std::vector<TableRecord>* records,
                     std::string* why);

// The records of a page kept on the flash; empty for a page without an image.
std::vector<TableRecord> PageRecords(const NandArray& nand, std::uint32_t block, int page);

// Candidate j (0-255) of the boot page for `chips` chips (1, 2, 4 or 8): the
// chip order and the program page; false when there is none.
bool BootCandidate(int chips, int j, int* chipOrder, std::uint32_t* programPage);

struct BootPage {
  int chip = 0;
  std::uint32_t programPage = 0;  // of the boot page
  std::uint8_t record[8] = {};
  std::uint32_t badColumnPage = 0;  // program page named by bits 0-22 of the record
};
// The first candidate that holds a boot record naming a table page of its
// chip (chip count and chip-enable map from the drive's chip information).
std::optional<BootPage> FindBootPage(const SimDrive& drive);

// One page of a table as AA answers it: the data units' bytes in slot
// order, and the link of the page's last data unit.
struct TablePageRead {
  enum class State { Table, Erased, Unreadable } state = State::Unreadable;
  std::vector<std::uint8_t> data;
  std::uint32_t link = 0xFFFFFFFF;
};
TablePageRead ReadTablePage(const NandArray& nand, int chip, std::uint32_t programPage);

// Up to `bytes` bytes of a table from its first page on, following page
// links (at most `maxPages` pages, never a page twice).
std::vector<std::uint8_t> ReadTableData(const NandArray& nand, int chip, std::uint32_t firstPage, std::size_t bytes,
                                        int maxPages);

}  // namespace sim
