#include "engine/tests/support/TablesOnFlash.h"

#include <algorithm>
#include <cstring>

#include "engine/device/IcControl.h"
#include "engine/table/BootIndex.h"
#include "engine/table/DataTables.h"
#include "engine/table/ReadOnlyHeader.h"

namespace tabletest {
namespace {

// A table of given bytes, kind chosen by the caller.
class BytesOnFlash : public CTableObject {
 public:
  BytesOnFlash(ITableSite* site, int kind) : CTableObject(nullptr, site, 0) { m_kind = kind; }
  int AllocTable() override { return AllocPages(static_cast<int>(raw.size()), "no validbyte", "Test"); }
  int UpdateTable() override {
    std::vector<uint8_t> data(static_cast<size_t>(m_dataLength), 0);
    std::copy(raw.begin(), raw.end(), data.begin());
    return BuildPages(data.data());
  }
  std::vector<uint8_t> raw;
};

constexpr int kColumnTableBytes = 200;
constexpr uint8_t kModeBoot = 0, kModeBadColumn = 1, kModeTable = 2;

void AppendRecord(std::vector<uint8_t>& image, uint16_t slot, uint16_t word, uint8_t index, uint32_t link,
                  const uint8_t* data, int length) {
  uint8_t r[512] = {};
  r[0] = static_cast<uint8_t>(slot >> 8);
  r[1] = static_cast<uint8_t>(slot);
  r[2] = static_cast<uint8_t>(word >> 8);
  r[3] = static_cast<uint8_t>(word);
  r[4] = index;
  for (int i = 0; i < 4; ++i) r[8 + i] = static_cast<uint8_t>(link >> (24 - 8 * i));
  std::memcpy(r + 20, data, static_cast<size_t>(length));
  image.insert(image.end(), r, r + sizeof r);
}

bool ProgramImage(CIcControl& ic, uint32_t page, uint8_t mode, const uint8_t* image, int length) {
  std::vector<uint8_t> copy(image, image + length);
  return ic.SendCmdA7(page, 0, mode, 0, 0x00, copy.data(), length) != 0 && ic.GetLastStatus() == 0;
}

}  // namespace

TablesOnFlash::TablesOnFlash() {
  site.slots = {{0, 264}, {264, 264}, {528, 264}, {792, 264}};
  site.shapePageBytes = 8640;
  for (uint32_t p = 0; p < 64; ++p) site.freePages.push_back(kFirstTablePage + p);
}

TablesOnFlash::~TablesOnFlash() = default;

bool TablesOnFlash::Build(const std::vector<uint8_t>& record) {
  auto column = std::make_unique<BytesOnFlash>(&site, BADCOLUMN_TABLE);
  column->raw.assign(rohdr::kBytes + kColumnTableBytes, 0);
  mpInfo = std::make_unique<CMPInfoTable>(nullptr, &site, [record] { return record; });
  if (column->AllocTable() != 1 || mpInfo->AllocTable() != 1) return false;

  // The read-only header in host order, then as the flash keeps it.
  uint8_t header[rohdr::kBytes] = {};
  const uint32_t magic = rohdr::kMagic;
  const uint32_t first = site.GetProgramAddress(static_cast<uint32_t>(mpInfo->GetPageAddress(0)));
  std::memcpy(header, &magic, 4);
  std::memset(header + 0x0C, 0xFF, 0x2C - 0x0C);
  std::memcpy(header + 0x2C, &first, 4);
  MakeReadOnlyHeaderCopy(header, column->raw.data(), false);
  for (int i = 0; i < kColumnTableBytes; ++i) column->raw[rohdr::kBytes + static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  if (column->UpdateTable() != 1 || mpInfo->UpdateTable() != 1) return false;

  // The boot page: one segment's pattern and record units.
  const uint32_t columnPage = site.GetProgramAddress(static_cast<uint32_t>(column->GetPageAddress(0)));
  const BootIndexRecord boot = BuildBootIndexRecord(columnPage, false, 0x00, 0, 264);
  std::vector<uint8_t> pattern(376);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = i % 2 ? 0xAA : 0x55;
  bootImage.clear();
  AppendRecord(bootImage, 0, 0xC178, 0, 0, pattern.data(), 376);
  AppendRecord(bootImage, 376, 0x0008, 4, 0xFFFFFFFF, boot.bytes, 8);
  badColumn = std::move(column);
  return true;
}

bool TablesOnFlash::Program(CIcControl& ic) {
  if (!ProgramImage(ic, kBootPage, kModeBoot, bootImage.data(), static_cast<int>(bootImage.size()))) return false;
  const struct {
    const CTableObject* table;
    uint8_t mode;
  } tables[] = {{badColumn.get(), kModeBadColumn}, {mpInfo.get(), kModeTable}};
  for (const auto& t : tables) {
    for (int i = 0; i < t.table->GetPageCount(); ++i) {
      int length = 0;
      const uint8_t* image = t.table->GetPageImage(i, &length);
      const uint32_t page = site.GetProgramAddress(static_cast<uint32_t>(t.table->GetPageAddress(i)));
      if (image == nullptr || !ProgramImage(ic, page, t.mode, image, length)) return false;
    }
  }
  return true;
}

UnitRead ReadUnit(CIcControl& ic, uint32_t page, const Record& unit) {
  UnitRead read;
  read.reply.assign(512, 0);
  read.sent = ic.SendCmdA6(static_cast<uint16_t>(unit.slotOffset), 0, 0, 0x00, static_cast<uint32_t>(unit.slotIndex),
                           page, 128, 2, read.reply.data(), 512) != 0;
  read.status = ic.GetLastStatus();
  return read;
}

std::string VerifyUnits(CIcControl& ic, const CTableObject& table) {
  for (int i = 0; i < table.GetPageCount(); ++i) {
    int length = 0;
    const uint8_t* image = table.GetPageImage(i, &length);
    const uint32_t page = static_cast<uint32_t>(table.GetPageAddress(i));
    for (const Record& unit : ParseImage(image, length)) {
      if ((unit.lengthWord & 0x8000) != 0) continue;  // fill units and gap records
      const UnitRead read = ReadUnit(ic, page, unit);
      const std::string at = " at page " + std::to_string(page);
      if (!read.sent || read.status != 0) return "command" + at;
      if (read.reply[132] != 0) return "ecc" + at;
      if (!std::equal(unit.data.begin(), unit.data.end(), read.reply.begin())) return "data" + at;
      const uint32_t link = uint32_t{read.reply[128]} << 24 | uint32_t{read.reply[129]} << 16 |
                            uint32_t{read.reply[130]} << 8 | read.reply[131];
      if (link != unit.link) return "spare" + at;
    }
  }
  return "";
}

}  // namespace tabletest
