/*
 * Checks the bytes that CUsbInfoTable builds from user settings and layout facts: an 82-byte
 * big-endian directory, then USB descriptors and inquiry data, then a 290-byte CD block. Tests
 * fill the settings, call SetLayoutFacts, run UpdateDiskCapacity and read the result at fixed
 * offsets. Disk sizes and starts count 512-byte sectors, so 1 MB is 2048. When the disks do not
 * fit, UpdateTable rewrites the caller's settings to one removable disk and tries again, so the
 * settings object is shared state that a build can change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/settings/UserSetting.h"
#include "engine/support/TextHelpers.h"
#include "engine/table/UsbInfoTable.h"
#include "engine/tests/support/TableSiteFake.h"
#include "platform/format/FormatExports.h"
#include "tests/support/TempFolder.h"

namespace {

using tabletest::FakeTableSite;

// Clears the whole array first, so a shorter text leaves no old characters behind. The text must
// not be longer than N, and one of exactly N characters leaves no terminating zero.
template <size_t N>
void SetField(char16_t (&field)[N], const std::u16string& text) {
  std::memset(field, 0, sizeof field);
  std::copy(text.begin(), text.end(), field);
}

// The directory stores numbers high byte first; reading byte by byte gives the same result on any
// host.
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
int Be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

struct UsbFixture {
  std::unique_ptr<UserSetting> user = std::make_unique<UserSetting>();
  FakeTableSite site;
  UsbFixture() {
    // Zero is a meaningful start for the tests: disk type 0 is removable, and capacity type 0
    // takes the space that is left.
    std::memset(user.get(), 0, sizeof(UserSetting));
    SetField(user->VendorString, u"AB");
    SetField(user->ProductString, u"Xy");
    SetField(user->SnHeader, u"S");
    SetField(user->SnValue, u"12");
    SetField(user->VendorCode, u"ABCDEFGH");
    SetField(user->ProductCode, u"Pen");
    user->VID = 0x1234;
    user->PID = 0xABCD;
    user->DiskNum = 1;
    site.slots = {{0, 560}};
    for (uint32_t p = 0; p < 8; ++p) site.freePages.push_back(p);
  }
  // One block is 64 pages of 16 sectors, 1024 in all, the same for each block. That is the amount
  // the disk tests expect in front of later disks. With blockAlign 0 the format library's
  // alignment does not reduce the sizes.
  UsbLayoutFacts Facts(uint32_t dataSectors) const {
    UsbLayoutFacts f;
    f.dataSectors = dataSectors;
    f.blockSectors0 = 1024;
    f.pageSectors0 = 16;
    f.goodPagesPerBlock0 = 64;
    f.blockAlign = 0;
    f.blockSectorsAt = [](uint32_t) { return 1024u; };
    return f;
  }
};

TEST(UsbInfoTable, DirectoryAndItems) {
  UsbFixture fx;
  CUsbInfoTable table(nullptr, &fx.site, fx.user.get());
  table.SetLayoutFacts(fx.Facts(2000000));
  // Two characters on purpose: header "S" and value "12" fix the field at three, so the descriptor
  // has to be padded.
  table.SetSerialNumber("S1");
  std::vector<uint8_t> data;
  ASSERT_EQ(table.UpdateDiskCapacity(data), 82 + table.ItemsLength());
  const uint8_t* d = data.data();
  // Item ends: 82 + 6, + 6 (vendor), + 6 (product), + 8 (serial of 3), + 18, + 36.
  EXPECT_EQ(Be16(d), 82);
  // A string descriptor takes two bytes plus two per character, so "AB" gives 6 and the
  // three-character serial 8. The first item has the same form, with two language codes in place
  // of text.
  const int lengths[6] = {6, 6, 6, 8, 18, 36};
  int end = 82;
  for (int k = 0; k < 6; ++k) {
    end += lengths[k];
    // Each directory entry is three bytes: the item's length, then the big-endian offset where it
    // ends. The ends run 88, 94, 100, 108, 126, 162.
    EXPECT_EQ(d[2 + 3 * k], lengths[k]) << k;
    EXPECT_EQ(Be16(d + 3 + 3 * k), end) << k;
  }
  EXPECT_EQ(d[20], 0x22);
  EXPECT_EQ(Be32(d + 30), 2000000u);  // one removable disk takes everything
  EXPECT_EQ(d[70], 8);
  EXPECT_EQ(d[79], 1);
  EXPECT_EQ(d[80], 2);
  const uint8_t* items = d + 82;
  EXPECT_EQ(std::vector<uint8_t>(items, items + 12),
            (std::vector<uint8_t>{0x06, 0x03, 0x09, 0x04, 0x04, 0x08, 0x06, 0x03, 'A', 0, 'B', 0}));
  // Serial "S1" zero-filled to the 3 characters of header and value.
  EXPECT_EQ(std::vector<uint8_t>(items + 18, items + 26), (std::vector<uint8_t>{8, 3, 'S', 0, '1', 0, 0, 0}));
  // The serial starts at 18 and is 8 long. Unlike the directory, the device descriptor is
  // little-endian, so VID 0x1234 appears as 34 12.
  const uint8_t* device = items + 26;
  EXPECT_EQ(std::vector<uint8_t>(device, device + 18),
            (std::vector<uint8_t>{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x02,
                                  0x01, 0x02, 0x03, 0x01}));
  const uint8_t* inquiry = device + 18;
  EXPECT_EQ(std::string(inquiry + 8, inquiry + 16), "ABCDEFGH");  // eight characters: no zero byte
  EXPECT_EQ(std::vector<uint8_t>(inquiry + 16, inquiry + 24),
            (std::vector<uint8_t>{'P', 'e', 'n', 0, 0x53, 0x4B, 0x30, 0x30}));  // template behind the zero
  // The CD block follows the inquiry data and has no directory entry; it is found as the last 290
  // bytes.
  const uint8_t* cd = inquiry + 36;
  EXPECT_EQ(cd[1], 0x12);
  EXPECT_EQ(cd[130], 0);  // no image: the template's values
  EXPECT_EQ(data.size(), 82u + 6 + 6 + 6 + 8 + 18 + 36 + 290);
}

struct DiskCase {
  const char* what;
  std::vector<int> types;
  // 0 takes the remaining space and 2 takes the size from the matching entry in values.
  std::vector<int> capTypes;
  std::vector<int> values;  // MB
  std::vector<uint32_t> sizes;
  std::vector<uint8_t> codes;
  // Number of disks expected in byte 79; it is not simply the number of types, since an encrypted
  // first disk with one behind it counts as 1.
  int count;
};

class UsbInfoDisks : public testing::TestWithParam<DiskCase> {};

TEST_P(UsbInfoDisks, SizesStartsAndTypes) {
  const DiskCase& c = GetParam();
  UsbFixture fx;
  fx.user->DiskNum = static_cast<int>(c.types.size());
  for (size_t i = 0; i < c.types.size(); ++i) {
    fx.user->Disk[i].DiskType = c.types[i];
    fx.user->Disk[i].DiskCapType = c.capTypes[i];
    fx.user->Disk[i].DiskValue = c.values[i];
    fx.user->Disk[i].Lun = static_cast<int>(i);
    // Only the second disk is read-only, so the flag byte at 78 must be 0x02, one bit per disk;
    // with a single disk it stays 0.
    fx.user->Disk[i].ReadOnly = i == 1;
  }
  CUsbInfoTable table(nullptr, &fx.site, fx.user.get());
  table.SetLayoutFacts(fx.Facts(1000000));
  std::vector<uint8_t> data;
  ASSERT_GT(table.UpdateDiskCapacity(data), 0) << c.what;
  uint32_t start = 0;
  for (size_t i = 0; i < c.types.size(); ++i) {
    EXPECT_EQ(Be32(data.data() + 30 + 4 * i), c.sizes[i]) << c.what << " disk " << i;
    EXPECT_EQ(table.GetDiskEntry(static_cast<int>(i)), c.sizes[i]);
    // Each disk after the first starts one block behind the end of the previous one. For the three
    // disks the starts are 0, 4096 and 7168, and the last ends exactly at 1000000.
    const uint32_t reservation = i == 0 ? 0 : 1024;
    EXPECT_EQ(Be32(data.data() + 46 + 4 * i), start + reservation) << c.what << " disk " << i;
    start += reservation + c.sizes[i];
    EXPECT_EQ(data[70 + i], c.codes[i]) << c.what;
    EXPECT_EQ(data[74 + i], i);
  }
  EXPECT_EQ(data[78], c.types.size() > 1 ? 0x02 : 0x00);
  EXPECT_EQ(data[79], c.count) << c.what;
  uint8_t block[52];
  table.GetDiskBlock(block);
  // GetDiskBlock delivers host byte order; the swap must turn it into the 52 directory bytes from
  // offset 30 up to the items at 82.
  CUsbInfoTable::SwapDiskBlock(block);
  EXPECT_EQ(0, std::memcmp(block, data.data() + 30, 52));
}

// Later disks give up one block of alignment (1024 sectors).
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbInfoDisks,
    testing::Values(
        DiskCase{"removable", {0}, {0}, {0}, {1000000}, {8}, 1},
        DiskCase{"local", {1}, {0}, {0}, {1000000}, {0}, 1},
        DiskCase{"floppy and removable", {5, 0}, {0, 0}, {0, 0}, {2880, 1000000 - 2880 - 1024}, {0, 8}, 2},
        DiskCase{"given size and boot", {0, 4}, {2, 0}, {100, 0}, {204800 + 1024, 1000000 - 205824 - 1024}, {8, 8}, 2},
        DiskCase{"encrypted first, two disks", {3, 0}, {2, 0}, {10, 0}, {21504, 1000000 - 21504 - 1024}, {8, 8}, 1},
        DiskCase{"three disks", {0, 1, 0}, {2, 2, 0}, {1, 1, 0}, {3072, 3072 - 1024, 1000000 - 6144 - 1024}, {8, 0, 8},
                 3}));

TEST(UsbInfoTable, FsValueAndAlignmentFromTheFormatLibrary) {
  UsbFixture fx;
  CUsbInfoTable table(nullptr, &fx.site, fx.user.get());
  UsbLayoutFacts facts = fx.Facts(1000000);
  facts.blockAlign = 1;
  table.SetLayoutFacts(facts);
  std::vector<uint8_t> data;
  ASSERT_GT(table.UpdateDiskCapacity(data), 0);
  // The expected values come from the same library functions, so the test checks which arguments
  // are passed and how the results are used, not the library's arithmetic.
  const auto cut = formatlib::Bind<formatlib::kGetAlignmentCut>(FormatOrdinals);
  const auto start = formatlib::Bind<formatlib::kGetDataStart>(FormatOrdinals);
  const std::string fs = GetFileSystemTypeText(0);
  // Only the low 16 bits of the result are the alignment.
  const uint32_t alignment = static_cast<uint32_t>(cut(1000000, 0, 0, 1024, 16, fs.c_str(), 0)) & 0xFFFF;
  // No spare: the disk shrinks by the alignment.
  EXPECT_EQ(Be32(data.data() + 30), 1000000u - alignment);
  // The data start is asked for the disk size already reduced by the alignment, so the order of
  // the two calls matters.
  EXPECT_EQ(Be16(data.data() + 62), static_cast<int>((start(1000000 - alignment, 0, 1024, fs.c_str(), 0, 0, 0) - alignment) % 64));
}

TEST(UsbInfoTable, FixedCapacityAndTheRemovableDiskRebuild) {
  UsbFixture fx;
  fx.user->IsFixCap = 1;
  fx.user->FixType = 0;
  // A fixed capacity beyond the data area sets warning 1 and leaves the disk at the full area.
  fx.user->FixCap = 1000;  // 2,048,000 sectors, more than the data area
  CUsbInfoTable table(nullptr, &fx.site, fx.user.get());
  table.SetLayoutFacts(fx.Facts(1000000));
  std::vector<uint8_t> data;
  ASSERT_GT(table.UpdateDiskCapacity(data), 0);
  EXPECT_EQ(table.GetWarningCode(), 1);
  EXPECT_EQ(Be32(data.data() + 30), 1000000u);
  fx.user->FixCap = 200;  // smaller: the disk is cut to it
  fx.user->FixCapMax = 0;
  ASSERT_GT(table.UpdateDiskCapacity(data), 0);
  // The warning belongs to the latest call: the 1 from the call before is gone.
  EXPECT_EQ(table.GetWarningCode(), 0);
  EXPECT_EQ(Be32(data.data() + 30), 200u * 2048);

  // Two disks that do not fit: warning 5 and one removable disk.
  UsbFixture big;
  big.user->DiskNum = 2;
  big.user->Disk[0].DiskType = 2;  // takes everything, the floppy behind it has no room
  big.user->Disk[0].ReadOnly = 1;
  big.user->Disk[1].DiskType = 5;
  CUsbInfoTable rebuilt(nullptr, &big.site, big.user.get());
  rebuilt.SetLayoutFacts(big.Facts(1000000));
  ASSERT_EQ(rebuilt.AllocTable(), 1);
  // The failure shows up here and not in AllocTable. The update still succeeds, because the
  // settings are rewritten before the second attempt.
  ASSERT_EQ(rebuilt.UpdateTable(), 1);
  EXPECT_EQ(rebuilt.GetWarningCode(), 5);
  EXPECT_EQ(big.user->DiskNum, 1);
  EXPECT_EQ(big.user->Disk[0].DiskType, 0);
  EXPECT_EQ(big.user->Disk[0].ReadOnly, 0);
  EXPECT_EQ(rebuilt.GetDiskEntry(0), 1000000u);

  // A rebuild that fails again fails the update instead of building garbage.
  UsbFixture never;
  never.user->Disk[0].DiskCapType = 2;
  // 100000 MB are 204,800,000 sectors. The disk is already a single removable one, so falling back
  // to that layout still cannot satisfy the requested size.
  never.user->Disk[0].DiskValue = 100000;
  CUsbInfoTable failing(nullptr, &never.site, never.user.get());
  failing.SetLayoutFacts(never.Facts(1000000));
  ASSERT_EQ(failing.AllocTable(), 1);
  EXPECT_EQ(failing.UpdateTable(), 0);
  EXPECT_FALSE(never.site.errors.empty());
}

TEST(UsbInfoTable, CdBlockTimesAndLimits) {
  uint8_t block[290];
  // 0x100000 sectors: x = 0x40000 blocks, d = 262294 frames = 58:17:19.
  ASSERT_TRUE(CUsbInfoTable::BuildCdBlock(0x100000, block));
  EXPECT_EQ(Be32(block + 130), 0x40000u);
  // These three bytes hold the time in decimal digits, so 58 minutes is 0x58; bytes 200 to 202
  // hold the same time in plain binary.
  EXPECT_EQ(block[163], 0x58);
  EXPECT_EQ(block[164], 0x17);
  EXPECT_EQ(block[165], 0x19);
  EXPECT_EQ(block[200], 58);
  EXPECT_EQ(block[201], 17);
  EXPECT_EQ(block[202], 19);
  // 100 minutes (450,000 frames) does not fit the minute fields.
  std::memset(block, 0xEE, sizeof block);
  // Two decimal digits end at 99 minutes. The call fails before writing, so the 0xEE filling is
  // still there.
  EXPECT_FALSE(CUsbInfoTable::BuildCdBlock((450000 - 150) * 4, block));
  EXPECT_EQ(block[0], 0xEE);
  // One block less gives 449999 frames, which is 99:59:74, the largest time that fits.
  EXPECT_TRUE(CUsbInfoTable::BuildCdBlock((450000 - 151) * 4, block));
  EXPECT_EQ(block[163], 0x99);

  // A CD image in disk 0 with its size.
  tandreltest::TempFolder folder;
  // 5000 bytes round up to three CD blocks of 2048. The folder has to live until
  // UpdateDiskCapacity has read the file.
  const std::string image = folder.Write("cd.iso", std::string(5000, 'x'));
  UsbFixture fx;
  fx.user->DiskNum = 2;
  fx.user->Disk[0].DiskType = 2;
  // Capacity type 1 takes the size from the file named in CopyPath; the path is widened character
  // by character, which suits ASCII.
  fx.user->Disk[0].DiskCapType = 1;
  SetField(fx.user->Disk[0].CopyPath, std::u16string(image.begin(), image.end()));
  CUsbInfoTable table(nullptr, &fx.site, fx.user.get());
  table.SetLayoutFacts(fx.Facts(1000000));
  std::vector<uint8_t> data;
  ASSERT_GT(table.UpdateDiskCapacity(data), 0);
  EXPECT_EQ(Be32(data.data() + 30), 12u + 1024);  // 6,144 bytes and a block
  EXPECT_EQ(data[70], 0x58);
  const uint8_t* cd = data.data() + data.size() - 290;
  EXPECT_EQ(Be32(cd + 130), 3u);
}

TEST(UsbInfoTable, StringDescriptorsAreCutAt126Characters) {
  const std::vector<uint8_t> d = CUsbInfoTable::StringDescriptor(std::u16string(200, u'a'));
  // The length byte counts itself, the type byte and two bytes per character: 2 + 126 * 2 = 254.
  // One more character would give 256, which no longer fits in a byte.
  EXPECT_EQ(d.size(), 254u);
  EXPECT_EQ(d[0], 254);
}

}  // namespace
