/*
 * Builds the bytes of the USB information table and settles how the capacity is split among the
 * disks. UpdateTable drives it: UpdateDiskCapacity picks the capacity, CalcDiskSectors gives each
 * disk its size, LayoutDisks cuts alignment and finds the starts, and BuildItems appends the
 * descriptors, the INQUIRY data and the CD block. The result is an 82-byte directory followed by
 * the items. The layout facts and the serial must be set before UpdateTable, and AllocTable must
 * have reserved pages for the same settings. When the disks do not fit, UpdateTable rewrites the
 * settings to one removable disk and tries again.
 */
#include "engine/table/UsbInfoTable.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/collset/Collset.h"
#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/support/BitHelpers.h"
#include "engine/settings/BinHelpers.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/FileHelpers.h"
#include "engine/support/TextHelpers.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/format/FormatExports.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kUnit = "UsbInfoTable";

// Vendor and product id while the drive is in upgrade mode.
constexpr uint16_t kUpgradeVid = 0x1D6B;
constexpr uint16_t kUpgradePid = 0x0104;

constexpr uint8_t kLanguageIds[6] = {0x06, 0x03, 0x09, 0x04, 0x04, 0x08};
constexpr int kDeviceBytes = 18;
constexpr int kInquiryBytes = 36;
constexpr uint8_t kInquiryTemplate[kInquiryBytes] = {
    0x00, 0x80, 0x04, 0x02, 0x1F, 0x00, 0x00, 0x00, 0x4E, 0x41, 0x4E, 0x44, 0x00, 0x00, 0x00, 0x55, 0x53, 0x42,
    0x44, 0x49, 0x53, 0x4B, 0x30, 0x30, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x2E, 0x30, 0x30};

constexpr uint8_t kCdTemplate[CUsbInfoTable::kCdBlockBytes] = {
    0x00, 0x12, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1D, 0x0A, 0x00, 0x00,  // 16
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00,  // 32
    0x1D, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x71, 0x00,  // 48
    0x00, 0x00, 0x00, 0x00, 0x2A, 0x18, 0x07, 0x00, 0x71, 0x73, 0x29, 0x23, 0x21, 0x00, 0x00, 0xFF,  // 64
    0x00, 0x80, 0x02, 0xC0, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // 80
    0x80, 0x50, 0x00, 0x06, 0x04, 0x50, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x06, 0x50, 0x00, 0x00,  // 96
    0x00, 0x00, 0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14,  // 112
    0xAA, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00,  // 128
    0x00, 0x00, 0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x14,  // 144
    0xAA, 0x00, 0x00, 0x00, 0x02, 0x22, 0x00, 0x2E, 0x01, 0x01, 0x01, 0x14, 0x00, 0xA0, 0x00, 0x00,  // 160
    0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x14, 0x00, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // 176
    0x01, 0x14, 0x00, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x16, 0x01, 0x14, 0x00, 0x01, 0x00,  // 192
    0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 208
    0x03, 0x04, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x0B, 0x08, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00,  // 224
    0x00, 0x00, 0x00, 0x02, 0x07, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x0B, 0x04, 0x29, 0x00,  // 240
    0x00, 0x00, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1E,  // 256
    0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x05, 0x07, 0x04, 0x00, 0x00,  // 272
    0x00, 0x00};                                                                                      // 288

// Compared with DiskType of the settings record, so the numbers must not change.
enum DiskKind { kRemovable = 0, kLocal = 1, kCdRom = 2, kEncrypted = 3, kBoot = 4, kFloppy = 5 };

void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

template <size_t N>
std::u16string Field(const char16_t (&field)[N]) {
  // Stops at the first zero or at the end of the array, so a completely filled field needs no
  // terminator.
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::u16string(field, n);
}

// An ASCII code of the system code page; other characters become '?'.
void PutCode(const std::u16string& code, uint8_t* out, int room) {
  const int n = std::min<int>(static_cast<int>(code.size()), room);
  for (int i = 0; i < n; ++i) out[i] = code[i] < 0x80 ? static_cast<uint8_t>(code[i]) : '?';
  // A code shorter than its room gets one zero; the bytes after that keep what the buffer held.
  // "AB" in a room of 8 writes three bytes and leaves five from the template.
  if (n < room) out[n] = 0;
}

uint8_t TypeCode(int diskType) {
  switch (diskType) {
    case kRemovable:
    case kEncrypted:
    case kBoot:
      return 8;
    case kCdRom:
      return 0x58;
    default:
      return 0;
  }
}

// Rounds up to a whole multiple: 1000 with unit 384 gives 1152. Unit 0, which the facts hold when
// no block size is known, leaves the value alone instead of dividing by zero.
uint32_t RoundUp(uint32_t value, uint32_t unit) { return unit == 0 ? value : (value + unit - 1) / unit * unit; }

}  // namespace

// The settings are kept as a plain pointer and not owned: they must outlive the table.
CUsbInfoTable::CUsbInfoTable(CEntry* entry, ITableSite* site, UserSetting* settings)
    : CTableObject(entry, site, 0), m_settings(settings) {
  m_kind = USBINFO_TABLE;
}

CUsbInfoTable::~CUsbInfoTable() = default;

std::vector<uint8_t> CUsbInfoTable::StringDescriptor(const std::u16string& text) {
  // The length byte counts the two header bytes plus two per character. 126 characters give 254;
  // 127 would give 256, which a byte cannot hold. "AB" becomes 06 03 41 00 42 00.
  const size_t n = std::min<size_t>(text.size(), 126);
  std::vector<uint8_t> out(2 + 2 * n);
  out[0] = static_cast<uint8_t>(2 + 2 * n);
  out[1] = 0x03;
  for (size_t i = 0; i < n; ++i) {
    out[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    out[3 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
  }
  return out;
}

// Must agree with what BuildItems produces, since AllocTable reserves pages by this number. The
// same 126-character cut is applied to each string, and the CD block is counted even when no disk
// is a CD-ROM.
int CUsbInfoTable::ItemsLength() const {
  if (m_settings == nullptr) return 0;
  const size_t vendor = std::min<size_t>(Field(m_settings->VendorString).size(), 126);
  const size_t product = std::min<size_t>(Field(m_settings->ProductString).size(), 126);
  const size_t serial =
      std::min<size_t>(Field(m_settings->SnHeader).size() + Field(m_settings->SnValue).size(), 126);
  return static_cast<int>(6 + (2 + 2 * vendor) + (2 + 2 * product) + (2 + 2 * serial) + kDeviceBytes +
                          kInquiryBytes + kCdBlockBytes);
}

int CUsbInfoTable::AllocTable() {
  if (m_site->GetSlotCount() <= 0) {
    m_site->AddError("UsbInfoTable no validbyte", kUnit, __LINE__);
    return 0;
  }
  return AllocPages(kDirectoryBytes + ItemsLength(), "UsbInfoTable no validbyte", kUnit);
}

bool CUsbInfoTable::BuildCdBlock(uint32_t sectors, uint8_t* out) {
  if (sectors == 0) {
    std::memcpy(out, kCdTemplate, kCdBlockBytes);
    return true;
  }
  // Four 512-byte sectors make one 2048-byte CD sector. CD time addresses start 150 frames (two
  // seconds) in, with 75 frames to a second and 4500 to a minute.
  const uint32_t x = sectors / 4;
  const uint64_t d = uint64_t{x} + 150;
  const uint64_t minutes = d / 4500;
  // Tested before the copy, so a refused image leaves the output untouched. Two BCD digits end at
  // 99.
  if (minutes >= 100) return false;
  std::memcpy(out, kCdTemplate, kCdBlockBytes);
  PutBe32(out + 130, x);
  const uint8_t seconds = static_cast<uint8_t>((d / 75) % 60);
  const uint8_t frames = static_cast<uint8_t>(d % 75);
  const auto bcd = [](uint64_t v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); };
  // The same time is stored twice, here in BCD and at 200 to 202 in binary. For 1400000 sectors x
  // is 350000 and d is 350150: 77 minutes, 48 seconds, 50 frames, stored as 0x77 0x48 0x50 and
  // then as 77, 48, 50.
  out[163] = bcd(minutes);
  out[164] = bcd(seconds);
  out[165] = bcd(frames);
  out[200] = static_cast<uint8_t>(minutes);
  out[201] = seconds;
  out[202] = frames;
  return true;
}

int64_t CUsbInfoTable::CdImageSectors() const {
  const std::string path = text::ToUtf8(Field(m_settings->Disk[0].CopyPath));
  if (path.empty()) return -1;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return -1;
  // A started CD sector counts as a whole one: 5000 bytes are 3 CD sectors, or 12 sectors of 512
  // bytes.
  return static_cast<int64_t>((size + 2047) / 2048 * 4);
}

// Hands out the capacity in disk order, with r as the sectors still free. Returns -1 when a disk
// asks for more than r or its source is unusable; sizes may then be partly filled.
int CUsbInfoTable::CalcDiskSectors(uint32_t capacity, uint32_t* sizes) {
  const UserSetting& s = *m_settings;
  if (s.DiskNum < 0 || s.DiskNum > kMaxDisks) return -1;
  uint64_t r = capacity;
  for (int i = 0; i < s.DiskNum; ++i) {
    const DiskSetting& disk = s.Disk[i];
    uint64_t size = 0;
    if (disk.DiskType == kFloppy) {
      size = 2880;
    } else if (disk.DiskCapType == 2) {
      // DiskValue counts units of 2048 sectors (1 MiB). With 1000000 sectors free, a value of 100
      // and block groups of 4096 sectors, the disk takes 204800 + 4096 = 208896 and leaves 791104
      // for the next.
      size = uint64_t(uint32_t(disk.DiskValue)) * 2048;
      if (r < size) return -1;
      size += m_facts.blockSectors0;
    } else if (disk.DiskCapType == 1 && s.Disk[0].DiskType == kCdRom) {
      const int64_t image = CdImageSectors();
      if (image < 0 || r < static_cast<uint64_t>(image)) return -1;
      size = static_cast<uint64_t>(image) + m_facts.blockSectors0;
    } else if (disk.DiskCapType == 1) {
      const std::string folder = text::ToUtf8(Field(disk.CopyPath));
      if (folder.empty()) return -1;
      size = RoundUp(EstimateFolderSectors(folder), m_facts.blockSectors0);
      if (r < size) return -1;
    } else {
      // Takes all that is left, so a later disk of this sort gets size 0.
      size = r;
    }
    // A disk larger than what is left would wrap the count of the next one.
    if (size > r) return -1;
    sizes[i] = static_cast<uint32_t>(size);
    r -= size;
  }
  return 0;
}

// Turns sizes into positions. Each disk may lose sectors in front of it for alignment, so sizes is
// changed here and must be read again afterwards.
int CUsbInfoTable::LayoutDisks(uint32_t capacity, uint32_t* sizes, uint32_t* starts, uint16_t* values) {
  const UserSetting& s = *m_settings;
  int64_t dr = m_dataSectors;
  int64_t cr = capacity;
  uint32_t reservation[4] = {};
  const std::string fsName = GetFileSystemTypeText(static_cast<unsigned>(s.Disk[0].FatFormat));
  const auto alignmentCut = formatlib::Bind<formatlib::kGetAlignmentCut>(FormatOrdinals);
  const auto dataStart = formatlib::Bind<formatlib::kGetDataStart>(FormatOrdinals);
  for (int i = 0; i < s.DiskNum; ++i) {
    // The data area beyond the capacity. It can be negative, because a bin's capacity is not
    // limited to the data area; the call below therefore gets at least 0.
    const int64_t spare = dr - cr;
    uint32_t alignment = 0;
    if (i > 0) {
      uint64_t offset = 0;
      for (int k = 0; k < i; ++k) offset += reservation[k] + sizes[k];
      // Asks for the block size at the offset where this disk would begin. The cut comes out of
      // the disk's own size, so the end of the disk does not move.
      alignment = m_facts.blockSectorsAt ? m_facts.blockSectorsAt(static_cast<uint32_t>(offset)) : 0;
      if (alignment > sizes[i]) return -1;
      sizes[i] -= alignment;
      values[i] = values[i - 1];
    } else {
      if (s.Disk[0].DiskType == kFloppy) {
        alignment = 0;
      } else if (m_facts.firstCollsetApart) {
        alignment = s.Disk[0].DiskType == kEncrypted ? m_facts.pageSectors0 : 0;
      } else if (m_facts.blockAlign != 0) {
        alignment = static_cast<uint32_t>(
            alignmentCut(sizes[0], m_upgraded, static_cast<uint32_t>(std::max<int64_t>(spare, 0)),
                         m_facts.blockSectors0, m_facts.pageSectors0, fsName.c_str(), 0) &
            0xFFFF);
      }
      // Disk 0 gives up sectors for its alignment just when the spare ones cannot cover it.
      if (spare < alignment) {
        if (alignment > sizes[0]) return -1;
        sizes[0] -= alignment;
      }
      const uint32_t start = dataStart(sizes[0], m_upgraded, m_facts.blockSectors0, fsName.c_str(), 0, 0, 0);
      const uint32_t pages = m_facts.goodPagesPerBlock0;
      values[0] = pages == 0 ? 0 : static_cast<uint16_t>((start - alignment) % pages);
    }
    reservation[i] = alignment;
    dr -= sizes[i];
    cr -= sizes[i];
  }
  uint64_t offset = 0;
  for (int i = 0; i < s.DiskNum; ++i) {
    // With sizes 1000 and 500 and cuts of 0 and 24, disk 1 keeps 476 sectors, starts at 1024 and
    // still ends at 1500.
    starts[i] = static_cast<uint32_t>(offset + reservation[i]);
    offset += reservation[i] + sizes[i];
  }
  return 0;
}

std::vector<uint8_t> CUsbInfoTable::BuildItems(uint32_t cdSectors) const {
  const UserSetting& s = *m_settings;
  std::vector<uint8_t> items(kLanguageIds, kLanguageIds + 6);
  const auto append = [&](const std::vector<uint8_t>& item) { items.insert(items.end(), item.begin(), item.end()); };
  append(StringDescriptor(Field(s.VendorString)));
  append(StringDescriptor(Field(s.ProductString)));
  // The serial: header + value characters, the generated number zero-filled.
  const size_t serialChars = std::min<size_t>(Field(s.SnHeader).size() + Field(s.SnValue).size(), 126);
  std::u16string serial = text::ToUtf16(m_serial);
  // The length follows the settings and not the serial that was set, so the item matches
  // ItemsLength. A longer serial is cut, a shorter one gets zeros.
  serial.resize(serialChars, u'\0');
  append(StringDescriptor(serial));
  uint8_t device[kDeviceBytes] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
  const uint16_t vid = s.UpgradeCap ? kUpgradeVid : s.VID;
  const uint16_t pid = s.UpgradeCap ? kUpgradePid : s.PID;
  const uint16_t bcd = s.BCD == 0 ? 0x0200 : s.BCD;
  device[8] = static_cast<uint8_t>(vid);
  device[9] = static_cast<uint8_t>(vid >> 8);
  device[10] = static_cast<uint8_t>(pid);
  device[11] = static_cast<uint8_t>(pid >> 8);
  device[12] = static_cast<uint8_t>(bcd);
  device[13] = static_cast<uint8_t>(bcd >> 8);
  // String indexes of vendor, product and serial, in the order the string items were appended,
  // then one configuration.
  device[14] = 0x01;
  device[15] = 0x02;
  device[16] = 0x03;
  device[17] = 0x01;
  items.insert(items.end(), device, device + kDeviceBytes);
  uint8_t inquiry[kInquiryBytes];
  std::memcpy(inquiry, kInquiryTemplate, kInquiryBytes);
  PutCode(Field(s.VendorCode), inquiry + 8, 8);
  PutCode(Field(s.ProductCode), inquiry + 16, 16);
  items.insert(items.end(), inquiry, inquiry + kInquiryBytes);
  uint8_t cd[kCdBlockBytes];
  // The result can be ignored: UpdateDiskCapacity has already tried the same count, and 0 just
  // copies the template.
  BuildCdBlock(cdSectors, cd);
  items.insert(items.end(), cd, cd + kCdBlockBytes);
  return items;
}

int CUsbInfoTable::UpdateDiskCapacity(std::vector<uint8_t>& data) {
  UserSetting& s = *m_settings;
  const uint32_t d = m_facts.dataSectors;
  m_dataSectors = d;
  m_warning = 0;
  s.FixCapMax = std::max(s.FixCapMax, s.FixCap);
  uint32_t c = d;
  if (s.IsFixCap && s.FixType == 0 && s.FixCap != 0) {
    const uint64_t fixMax = uint64_t(uint32_t(s.FixCapMax)) * 2048;
    // With d = 8000000 sectors, a FixCapMax of 3800 limits the capacity to 7782400. If FixCapMax
    // reaches d but FixCap does not exceed it, all of d is used. A FixCap of 4000 wants 8192000,
    // more than there is: d is used and warning 1 is set.
    const uint64_t target = fixMax < d ? fixMax : std::max<uint64_t>(uint64_t(uint32_t(s.FixCap)) * 2048, d);
    if (d < target) {
      c = d;
      m_warning = 1;
    } else {
      c = static_cast<uint32_t>(target);
    }
  } else if (s.IsFixCap && s.FixType == 1 && s.Bins[0].Capacity != 0) {
    const int bin = FindBinOfCapacity(d / 2048, &s, nullptr, 0);
    if (!IsBinEmpty(bin, &s)) c = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{GetBinCapacity(&s, bin)} * 2048, UINT32_MAX));
  }

  m_capacity = c;
  uint32_t sizes[4] = {};
  uint32_t starts[4] = {};
  uint16_t values[4] = {};
  if (CalcDiskSectors(c, sizes) < 0) return -1;
  // The CD image must fit the answer block before anything is laid out.
  uint32_t cdSectors = 0;
  if (s.DiskNum > 0 && s.Disk[0].DiskType == kCdRom) {
    const int64_t image = CdImageSectors();
    cdSectors = image < 0 ? 0 : static_cast<uint32_t>(image);
    uint8_t probe[kCdBlockBytes];
    // A trial run into a scratch buffer; an image too long for the block counts as disks that do
    // not fit, which starts the fallback in UpdateTable.
    if (!BuildCdBlock(cdSectors, probe)) return -1;
  }
  if (LayoutDisks(c, sizes, starts, values) < 0) return -1;

  std::memset(m_diskBlock, 0, sizeof m_diskBlock);
  uint8_t* b = m_diskBlock;
  for (int i = 0; i < 4; ++i) {
    m_diskSizes[i] = i < s.DiskNum ? sizes[i] : 0;
    // Entries past DiskNum are still zero from their initialization. The block stays in host
    // order; the copy in the directory is swapped later.
    std::memcpy(b + 4 * i, &sizes[i], 4);
    std::memcpy(b + 16 + 4 * i, &starts[i], 4);
    std::memcpy(b + 32 + 2 * i, &values[i], 2);
  }
  for (int i = 0; i < s.DiskNum; ++i) {
    b[40 + i] = TypeCode(s.Disk[i].DiskType);
    b[44 + i] = static_cast<uint8_t>(s.Disk[i].Lun);
    // One bit per disk: disks 0 and 2 read-only give 0x05.
    if (s.Disk[i].ReadOnly) b[48] |= static_cast<uint8_t>(1u << i);
  }
  int count = s.DiskNum;
  // An encrypted first disk is left out of the count when others follow, though its size, start
  // and type stay in the block.
  if (count >= 2 && s.Disk[0].DiskType == kEncrypted) --count;
  b[49] = static_cast<uint8_t>(count);
  b[50] = 2;
  b[51] = 0;

  const std::vector<uint8_t> items = BuildItems(cdSectors);
  data.assign(kDirectoryBytes, 0);
  uint8_t* dir = data.data();
  PutBe16(dir + 0, kDirectoryBytes);
  // Item lengths and ends; items 4 to 6 have fixed lengths.
  const int lengths[6] = {6, items[6], items[6 + items[6]], items[6 + items[6] + items[6 + items[6]]], 18, 36};
  int end = kDirectoryBytes;
  for (int k = 0; k < 6; ++k) {
    end += lengths[k];
    dir[2 + 3 * k] = static_cast<uint8_t>(lengths[k]);
    PutBe16(dir + 3 + 3 * k, static_cast<uint32_t>(end));
  }
  dir[20] = 0x22;
  std::memcpy(dir + 30, m_diskBlock, kDiskBlockBytes);
  SwapDiskBlock(dir + 30);
  data.insert(data.end(), items.begin(), items.end());
  return static_cast<int>(data.size());
}

// Swaps the eight 32-bit sizes and starts and the four 16-bit values; the single bytes from 40 on
// stay. Applying it twice restores the block.
void CUsbInfoTable::SwapDiskBlock(uint8_t* block) {
  for (int i = 0; i < 8; ++i) std::reverse(block + 4 * i, block + 4 * i + 4);
  for (int i = 0; i < 4; ++i) std::swap(block[32 + 2 * i], block[33 + 2 * i]);
}

void CUsbInfoTable::GetDiskBlock(uint8_t* out) const { std::memcpy(out, m_diskBlock, kDiskBlockBytes); }

int CUsbInfoTable::UpdateTable() {
  if (m_settings == nullptr) return 0;
  std::vector<uint8_t> data;
  int length = UpdateDiskCapacity(data);
  if (length < 0) {
    // The disks do not fit: one removable disk for the rest of the run.
    m_warning = 5;
    m_settings->DiskNum = 1;
    m_settings->Disk[0].DiskType = kRemovable;
    m_settings->Disk[0].ReadOnly = 0;
    m_settings->Disk[0].CopyPath[0] = 0;
    length = UpdateDiskCapacity(data);
    if (length < 0) {
      m_site->AddError("UsbInfoTable disk layout fail", kUnit, __LINE__);
      return 0;
    }
    // UpdateDiskCapacity resets the warning when it starts, so the 5 has to be set again after the
    // second run.
    m_warning = 5;
  }
  if (m_entry != nullptr && m_entry->GetErrorEx() != nullptr && m_warning != 0) {
    m_entry->GetErrorEx()->SetWarningCode(m_warning);
  }
  if (length > GetDataCapacity()) {
    // The settings grew after allocation: the pages cannot hold the data.
    m_site->AddError("UsbInfoTable data longer than its pages", kUnit, __LINE__);
    return 0;
  }
  // Zeros fill the buffer up to m_dataLength, because BuildPages gets a bare pointer without a
  // size.
  data.resize(m_dataLength, 0);
  return BuildPages(data.data());
}

UsbLayoutFacts UsbLayoutFactsFrom(CCollsetManager& manager, uint32_t dataSectors, int blockAlign) {
  UsbLayoutFacts facts;
  facts.dataSectors = dataSectors;
  facts.blockAlign = blockAlign;
  // Negative counts become 0, which the layout code takes as unknown.
  facts.blockSectors0 = static_cast<uint32_t>(std::max(manager.GetBlockSectors(0), 0));
  facts.pageSectors0 = static_cast<uint32_t>(std::max(manager.GetPageSectors(0), 0));
  if (const CCollset* first = manager.GetCollset(0)) {
    const auto& mask = first->PageMask();
    facts.goodPagesPerBlock0 = static_cast<uint32_t>(CountBits(mask.data(), static_cast<int>(mask.size()), 1));
  }
  facts.firstCollsetApart = manager.GetFirstCollsetInfo() != nullptr;
  // Holds a reference to the manager, which must outlive these facts and any table they are given
  // to.
  facts.blockSectorsAt = [&manager](uint32_t offset) {
    return static_cast<uint32_t>(std::max(manager.GetBlockSectorsAt(offset), 0));
  };
  return facts;
}
