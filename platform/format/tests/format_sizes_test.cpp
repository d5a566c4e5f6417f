// Every file system at the sizes that matter, both layout flags: the image
// passes the file system's own checker, carries the label, and its data area
// starts where ordinal 8 says.
#include <gtest/gtest.h>

#include "platform/format/Build.h"
#include "platform/format/FormatExports.h"
#include "platform/format/Volume.h"
#include "platform/format/tests/support/FormatTestSupport.h"
#include "tests/support/TempFolder.h"

namespace {

using formattest::Tool;

// One disk size with the name passed to the formatter and the kind the probe must then find. The
// name may be empty or null.
struct SizeCase {
  const char* name;
  std::uint64_t sectors;
  const char* fs;
  format::FsKind kind;
};

// Both units count 512-byte sectors, not bytes: 4 * kMiB is 8192 sectors.
constexpr std::uint64_t kMiB = 2048, kGiB = 2048 * 1024;

// The rows with an empty name pin the automatic choice: FAT12 at 4 MiB, FAT16 at 9 and 64 MiB,
// exFAT at 64 GiB. A null name at 8 GiB must give FAT32. "EXFAT" and "ntfs" show that the case of
// the name does not matter. The first column ends up in the test name, so it must be unique and
// hold only letters, digits and underscores.
const SizeCase kCases[] = {
    {"floppy_2880", 2880, "FAT12", format::FsKind::Fat12},
    {"floppy_2879", 2879, "FAT12", format::FsKind::Fat12},
    {"auto_4MiB", 4 * kMiB, "", format::FsKind::Fat12},
    {"auto_9MiB", 9 * kMiB, "", format::FsKind::Fat16},
    {"exfat_8MiB", 8 * kMiB, "ExFat", format::FsKind::ExFat},
    {"ntfs_8MiB", 8 * kMiB, "NTFS", format::FsKind::Ntfs},
    {"auto_64MiB", 64 * kMiB, "", format::FsKind::Fat16},
    {"fat32_64MiB", 64 * kMiB, "FAT32", format::FsKind::Fat32},
    {"exfat_64MiB", 64 * kMiB, "ExFat", format::FsKind::ExFat},
    {"ntfs_64MiB", 64 * kMiB, "NTFS", format::FsKind::Ntfs},
    {"null_8GiB", 8 * kGiB, nullptr, format::FsKind::Fat32},
    {"exfat_8GiB", 8 * kGiB, "EXFAT", format::FsKind::ExFat},
    {"ntfs_8GiB", 8 * kGiB, "ntfs", format::FsKind::Ntfs},
    {"fat32_64GiB", 64 * kGiB, "FAT32", format::FsKind::Fat32},
    {"auto_64GiB", 64 * kGiB, "", format::FsKind::ExFat},
    {"ntfs_64GiB", 64 * kGiB, "NTFS", format::FsKind::Ntfs},
    // The largest disk a 32-bit sector count describes.
    {"exfat_2TiB", 0xFFFFFFFFull, "ExFat", format::FsKind::ExFat},
    {"ntfs_2TiB", 0xFFFFFFFFull, "NTFS", format::FsKind::Ntfs},
};

class FormatSizes : public ::testing::TestWithParam<std::tuple<SizeCase, int>> {};

// The data start is obtained in three ways that must agree: from the layout the formatter returns,
// from the exported query, and from probing the written image.
TEST_P(FormatSizes, ImageIsCleanLabelledAndStartsItsDataWhereOrdinal8Says) {
  const auto& [c, flag] = GetParam();
  tandreltest::TempFolder dir;
  const std::string disk = dir.File("disk.img"), volumeFile = dir.File("volume.img");
  // The largest cases are just under 2 TiB, so the image can only be a sparse file.
  formattest::MakeSparse(disk, c.sectors);
  auto target = format::OpenImageTarget(disk);
  ASSERT_TRUE(target);

  format::Layout written;
  std::string error;
  ASSERT_TRUE(format::FormatTarget(*target, c.sectors, flag, c.fs, "Tandrel 1", &written, &error)) << error;

  // The cast loses nothing, since the largest size in the table is 0xFFFFFFFF. The query works
  // from the size, flag and name alone and never sees the image.
  const std::uint32_t reported =
      formatlib::Bind<formatlib::kGetDataStart>(FormatOrdinals)(static_cast<std::uint32_t>(c.sectors), flag, 4096, c.fs, 0, 0, 0);
  format::VolumeInfo volume;
  ASSERT_EQ(format::ProbeVolume(*target, &volume, &error), format::ProbeResult::Found) << error;
  EXPECT_EQ(volume.kind, c.kind);
  // The probe gives the data start relative to the volume, while the query counts from the start
  // of the disk, so the volume's start is added.
  EXPECT_EQ(volume.start + volume.dataStart, reported);
  EXPECT_EQ(written.dataStart, reported);
  // The kind alone does not decide this: the 4 MiB disk is FAT12 too, but has 8192 sectors.
  const bool floppy = c.kind == format::FsKind::Fat12 && c.sectors <= 2880;
  // Floppies, and any disk formatted with flag 1, have their volume at sector 0 with no partition
  // in front of it.
  EXPECT_EQ(volume.start, floppy || flag == 1 ? 0u : written.volumeStart);
  EXPECT_EQ(reported % written.alignment, 0u);
  if (floppy) {
    // Disks of 2880 and 2879 sectors must both end up with this one volume size.
    EXPECT_EQ(volume.sectors, format::kFloppyVolumeSectors);
  }

  formattest::ExtractVolume(disk, volume.start, written.volumeSectors, volumeFile);
  switch (c.kind) {
    case format::FsKind::ExFat: {
      const auto fsck = Tool({"fsck.exfat", "-n", volumeFile});
      EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
      EXPECT_NE(Tool({"exfatlabel", volumeFile}).output.find("Tandrel 1"), std::string::npos);
      break;
    }
    case format::FsKind::Ntfs: {
      const auto fsck = Tool({"ntfsfix", "-n", volumeFile});
      EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
      // The tool prints the label and a newline and nothing else, so the whole output can be
      // compared.
      EXPECT_EQ(Tool({"ntfslabel", "-f", volumeFile}).output, "Tandrel 1\n");
      break;
    }
    default: {
      const auto fsck = Tool({"fsck.fat", "-n", volumeFile});
      EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
      // The label was given as "Tandrel 1"; on FAT it is expected back in capitals.
      EXPECT_EQ(Tool({"fatlabel", volumeFile}).output, "TANDREL 1\n");
    }
  }
}

// Gives names such as "floppy_2880_flag0".
std::string CaseName(const ::testing::TestParamInfo<std::tuple<SizeCase, int>>& info) {
  return std::string(std::get<0>(info.param).name) + "_flag" + std::to_string(std::get<1>(info.param));
}

// Each of the 18 rows runs with both flags, which makes 36 tests.
INSTANTIATE_TEST_SUITE_P(AllSizes, FormatSizes, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0, 1)),
                         CaseName);

// The automatic choice has a layout for every disk from 1 MiB to the largest.
TEST(FormatLayout, AutomaticChoiceLaysOutEverySize) {
  // Sizes go up one sector at a time below 200000, then by about a thousandth, for example from
  // 200000 to 200201. The counter has 64 bits so that it can pass 0xFFFFFFFF and end the loop; a
  // 32-bit one would wrap round.
  for (int flag = 0; flag < 2; ++flag)
    for (std::uint64_t s = 2048; s <= 0xFFFFFFFFull; s += s < 200000 ? 1 : s / 1000 + 1) {
      format::Layout l;
      std::string error;
      ASSERT_TRUE(format::ComputeLayout(s, flag, "", &l, &error)) << s << " flag " << flag << ": " << error;
      ASSERT_EQ(l.dataStart % l.alignment, 0u) << s;
    }
}

// The volume's alignment steps at 8 MiB and at 1 GiB, each boundary size
// taking the smaller unit; the data area follows it.
TEST(FormatLayout, AlignmentStepsAtItsBoundaries) {
  // The rows sit on both sides of each step. 16384 sectors still get a unit of 8 and 16385 get
  // 2048; 2097151 sectors still get 2048, while exactly 2097152 already get 8192.
  struct Row {
    std::uint64_t sectors;
    std::uint32_t alignment;
  } rows[] = {
      {8 * kMiB, 8}, {8 * kMiB + 1, 2048}, {kGiB - 1, 2048}, {kGiB, 4 * 2048}, {kGiB + 1, 4 * 2048},
  };
  for (const Row& r : rows) {
    format::Layout l;
    std::string error;
    ASSERT_TRUE(format::ComputeLayout(r.sectors, 0, "", &l, &error)) << r.sectors << ": " << error;
    EXPECT_EQ(l.alignment, r.alignment) << r.sectors;
    EXPECT_EQ(l.dataStart % r.alignment, 0u) << r.sectors;
  }
}

TEST(FormatLayout, QueriesAreStableAndRefuseWhatHasNoLayout) {
  auto start = formatlib::Bind<formatlib::kGetDataStart>(FormatOrdinals);
  // The alignment unit does not move the data start (ordinal 9 never gets one).
  EXPECT_EQ(start(16 * 1024 * 1024, 0, 0, "FAT32", 0, 0, 0), start(16 * 1024 * 1024, 0, 1536, "FAT32", 0, 0, 0));
  // 16 * 1024 * 1024 sectors are 8 GiB. At that size a null name must give the same layout as
  // FAT32, and lower case must be accepted.
  EXPECT_EQ(start(16 * 1024 * 1024, 0, 0, nullptr, 0, 0, 0), start(16 * 1024 * 1024, 0, 0, "fat32", 0, 0, 0));
  // A standard 1.44 MB floppy has 33 sectors ahead of its data: one boot sector, two FATs of 9 and
  // a root folder of 14.
  EXPECT_EQ(start(2880, 0, 0, "FAT12", 0, 0, 0), 33u);
  // Zero is the answer for "no layout", here because the name is not one the library formats.
  EXPECT_EQ(start(2880, 0, 0, "HPFS", 0, 0, 0), 0u);
  EXPECT_EQ(start(20 * 1024, 0, 0, "FAT32", 0, 0, 0), 0u);  // 10 MiB cannot hold FAT32's clusters
  EXPECT_EQ(start(0, 0, 0, "FAT32", 0, 0, 0), 0u);
  // The text belongs to the call just before it, so no other call may come in between.
  EXPECT_EQ(std::string(FormatLastError()), "disk size out of range");
  // Data area a whole number of blocks after the cut, and the cut is a fixpoint.
  auto cut = formatlib::Bind<formatlib::kGetAlignmentCut>(FormatOrdinals);
  for (std::uint32_t sectors : {131072u + 77u, 16777216u + 1000u, 1000000u}) {
    const int c = cut(sectors, 0, 0, 1536, 96, "FAT32", 0);
    // A negative result has to stop the test here, because the cast below would turn it into a
    // huge sector count.
    ASSERT_GE(c, 0);
    ASSERT_LE(c, 0xFFFF);
    const std::uint32_t shortened = sectors - static_cast<std::uint32_t>(c);
    // The start is asked again for the shortened disk, since it can depend on the size. If it
    // stayed put, a data area of 100000 sectors would need a cut of 100000 % 1536 = 160.
    EXPECT_EQ((shortened - start(shortened, 0, 0, "FAT32", 0, 0, 0)) % 1536, 0u) << sectors;
    EXPECT_EQ(cut(shortened, 0, 0, 1536, 96, "FAT32", 0), 0);
  }
  // A block size of zero asks for no rounding, so nothing is cut.
  EXPECT_EQ(cut(131072, 0, 0, 0, 0, "FAT32", 0), 0);
}

}  // namespace
