// Folders copied onto each file system read back byte-equal with the
// file system's own tools, and the read/write check works on the free area
// only and finds a bad sector.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/format/Build.h"
#include "platform/format/Operations.h"
#include "platform/format/Volume.h"
#include "platform/format/tests/support/FormatTestSupport.h"
#include "tests/support/TempFolder.h"

namespace {

using formattest::Tool;
// A sector is 512 bytes here, so 2048 sectors make 1 MiB and this is 131072 sectors, or 64 MiB.
constexpr std::uint64_t kDisk = 64 * 2048;

// An image file that is formatted, probed and ready for a copy, plus a sample tree on the host to
// copy from. The temporary folder is declared first so that it is destroyed last, after the target
// that was opened on a file inside it.
struct Formatted {
  tandreltest::TempFolder dir;
  std::unique_ptr<format::ISectorTarget> target;
  format::VolumeInfo volume;
  std::string source;

  // The checks are EXPECT because gtest's ASSERT macros return from the function and cannot be
  // used in a constructor. A failed format is therefore reported, but the test body still runs,
  // with whatever the probe left in the volume.
  explicit Formatted(const char* fs, std::uint64_t sectors = kDisk) {
    formattest::MakeSparse(dir.File("disk.img"), sectors);
    target = format::OpenImageTarget(dir.File("disk.img"));
    format::Layout layout;
    std::string error;
    EXPECT_TRUE(format::FormatTarget(*target, sectors, 0, fs, "Files", &layout, &error)) << error;
    EXPECT_EQ(format::ProbeVolume(*target, &volume, &error), format::ProbeResult::Found) << error;
    source = dir.File("source");
    formattest::WriteSampleTree(source);
  }
  // The outside tools expect the file system at byte 0 of their input, so the range the probe
  // found is cut out of the disk image. The result is a snapshot: call this after the copy, since
  // later writes to the target do not reach the extracted file.
  std::string VolumeImage() {
    const std::string path = dir.File("volume.img");
    formattest::ExtractVolume(dir.File("disk.img"), volume.start, volume.sectors, path);
    return path;
  }
};

// The parameter is the file system name given to the formatter; an empty name leaves the choice to
// the formatter.
class FolderCopy : public ::testing::TestWithParam<const char*> {};

TEST_P(FolderCopy, CopiedTreeReadsBackEqualThroughTheFileSystemsOwnTools) {
  Formatted f(GetParam());
  std::string error;
  ASSERT_TRUE(format::CopyFolderIn(*f.target, f.volume, f.source, &error)) << error;

  // Ordinal 5's path: the tree read back through the target.
  const std::string back = f.dir.File("back");
  ASSERT_TRUE(format::ExtractTree(*f.target, f.volume, back, &error)) << error;
  EXPECT_TRUE(format::SameTree(f.source, back, &error)) << error;
  // An empty folder has no file bytes to compare, so its presence is checked by name.
  EXPECT_TRUE(std::filesystem::is_directory(back + "/Docs/Empty Folder"));

  const std::string image = f.VolumeImage();
  const std::string tools = f.dir.File("tools");
  // mcopy needs an existing folder as its destination when it copies several entries.
  std::filesystem::create_directories(tools);
  // The branch follows the kind the probe found, not the requested name. The run with the empty
  // name has none to go by: a 64 MiB disk is expected to become FAT16, which lands in the default
  // branch with FAT32.
  switch (f.volume.kind) {
    case format::FsKind::ExFat: {
      // No packaged exFAT reader: its checker proves the directory sets,
      // the bitmap and the chains are sound.
      const auto fsck = Tool({"fsck.exfat", "-n", image});
      EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
      break;
    }
    case format::FsKind::Ntfs: {
      // With -n the tool only reports and leaves the image as it is, so the reads below see what
      // the formatter and the copy wrote.
      const auto fsck = Tool({"ntfsfix", "-n", image});
      EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
      // The tool's output carries its notes on the image too; the file's bytes must be in it whole.
      const std::string cat = Tool({"ntfscat", image, "Docs/big.bin"}).output;
      // A failure prints only the size of the output, not the binary content itself.
      EXPECT_NE(cat.find(tandreltest::ReadFile(f.source + "/Docs/big.bin")), std::string::npos) << cat.size();
      // Without a path ntfsls lists the root folder, so this shows that the long name kept its
      // length and its case there.
      EXPECT_NE(Tool({"ntfsls", image}).output.find("A Long Mixed-Case File Name, over thirty chars.txt"),
                std::string::npos);
      break;
    }
    default: {
      const auto fsck = Tool({"fsck.fat", "-n", image});
      EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
      // -s copies subfolders and -n overwrites without asking, so the tool cannot stop at a
      // prompt. The pattern takes everything in the root of the image.
      const auto copy = Tool({"mcopy", "-i", image, "-s", "-n", "::/*", tools + "/"});
      ASSERT_EQ(copy.exitCode, 0) << copy.output;
      EXPECT_TRUE(format::SameTree(f.source, tools, &error)) << error;
    }
  }

  // A changed source no longer compares equal.
  std::ofstream(f.source + "/Docs/big.bin", std::ios::binary | std::ios::app) << 'z';
  // Only the source grew by one byte; the tree read back earlier is untouched. The error has to
  // name the file that differs.
  EXPECT_FALSE(format::SameTree(f.source, back, &error));
  EXPECT_NE(error.find("big.bin"), std::string::npos);

  // Copied again: FAT and NTFS merge folders and replace files; exFAT refuses
  // names already in the root and changes nothing.
  std::ofstream(f.source + "/Docs/added.txt") << "added";
  // The result is stored rather than asserted, because success is right for some kinds and refusal
  // for exFAT.
  const bool again = format::CopyFolderIn(*f.target, f.volume, f.source, &error);
  // The message is saved now because the extraction below reuses the same string.
  const std::string copyError = error;
  const std::string second = f.dir.File("second");
  ASSERT_TRUE(format::ExtractTree(*f.target, f.volume, second, &error)) << error;
  if (f.volume.kind == format::FsKind::ExFat) {
    EXPECT_FALSE(again);
    EXPECT_NE(copyError.find("already on the volume"), std::string::npos) << copyError;
    // This file exists only in the changed source, so finding it would mean that the refused copy
    // had still merged into Docs.
    EXPECT_FALSE(std::filesystem::exists(second + "/Docs/added.txt"));
  } else {
    EXPECT_TRUE(again) << copyError;
    // Equality needs both changes to have arrived: the longer big.bin replaced and the new
    // added.txt created.
    EXPECT_TRUE(format::SameTree(f.source, second, &error)) << error;
  }
}

// gtest does not accept an empty test name, so the empty parameter is shown as "auto".
INSTANTIATE_TEST_SUITE_P(EachFileSystem, FolderCopy, ::testing::Values("", "FAT32", "ExFat", "NTFS"),
                         [](const auto& info) { return *info.param ? std::string(info.param) : std::string("auto"); });

// Reads of one sector come back changed, as from a failing flash cell.
class BadSectorTarget : public format::ISectorTarget {
 public:
  // The wrapped target is held by reference and must outlive this object. The bad sector is
  // counted from the start of the disk, not of the volume.
  BadSectorTarget(format::ISectorTarget& inner, std::uint64_t bad) : m_inner(inner), m_bad(bad) {}
  format::TargetStatus ReadCapacity(std::uint64_t* s) override { return m_inner.ReadCapacity(s); }
  format::TargetStatus Read(std::uint64_t lba, std::uint32_t n, void* out) override {
    const format::TargetStatus s = m_inner.Read(lba, n, out);
    // A failed read is passed on untouched. Otherwise one bit is flipped if the bad sector lies in
    // the range: with bad sector 105, a read of 8 sectors from 100 changes byte 5 * 512 + 17 =
    // 2577. The flip is the same on each read, so reading again does not hide it.
    if (s == format::TargetStatus::Ok && m_bad >= lba && m_bad < lba + n)
      static_cast<std::uint8_t*>(out)[(m_bad - lba) * 512 + 17] ^= 0x40;
    return s;
  }
  // Writes go through unchanged and report success, so the fault can only show when the data is
  // read back and compared.
  format::TargetStatus Write(std::uint64_t lba, std::uint32_t n, const void* d) override { return m_inner.Write(lba, n, d); }
  format::TargetStatus Sync() override { return m_inner.Sync(); }

 private:
  format::ISectorTarget& m_inner;
  std::uint64_t m_bad;
};

TEST(ReadWriteCheck, TestsTheFreeAreaLeavesFilesIntactAndFindsABadSector) {
  // 8 MiB disks: the check passes over the whole free area twice here.
  for (const char* fs : {"FAT12", "ExFat", "NTFS"}) {
    SCOPED_TRACE(fs);
    Formatted f(fs, 8 * 2048);
    std::string error;
    ASSERT_TRUE(format::CopyFolderIn(*f.target, f.volume, f.source, &error)) << error;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    // Each run is a pair of first sector and length, with the first sector counted from the
    // volume's start. NTFS has a function of its own for this.
    ASSERT_TRUE(f.volume.kind == format::FsKind::Ntfs ? format::NtfsFreeRuns(*f.target, f.volume, &runs, &error)
                                                      : format::FreeRuns(*f.target, f.volume, &runs, &error));
    std::uint64_t freeSectors = 0;
    for (const auto& r : runs) freeSectors += r.second;
    // Without free space the check would have nothing to test, and runs.back() further down would
    // be undefined on an empty list.
    ASSERT_GT(freeSectors, 0u);

    const format::CheckOutcome clean = format::RunReadWriteCheck(*f.target, f.volume, 150, true);
    EXPECT_TRUE(clean.passed) << clean.error;
    // 150 percent is one full pass and half of another. The division rounds down: 1001 free
    // sectors give 3003 / 2 = 1501 tested.
    EXPECT_EQ(clean.testedSectors, freeSectors * 3 / 2);
    const std::string back = f.dir.File("back");
    ASSERT_TRUE(format::ExtractTree(*f.target, f.volume, back, &error)) << error;
    EXPECT_TRUE(format::SameTree(f.source, back, &error)) << error;

    // The middle of the last free run, turned into a disk sector. With a volume at 8 and a last
    // run of 500 sectors from 1000, that is 8 + 1000 + 250 = 1258.
    const std::uint64_t bad = f.volume.start + runs.back().first + runs.back().second / 2;
    BadSectorTarget faulty(*f.target, bad);
    // The full 100 percent is needed here, as a smaller share might end before it reaches the last
    // run.
    const format::CheckOutcome found = format::RunReadWriteCheck(faulty, f.volume, 100, true);
    EXPECT_FALSE(found.passed);
    EXPECT_EQ(found.badSectors, 1u);
    EXPECT_EQ(found.firstBad, bad);
  }
}

}  // namespace

namespace {

TEST(VolumeBadInput, GarbageAndBrokenStructuresGiveErrorsNotCrashes) {
  // Sector 0 of noise: no file system.
  {
    Formatted f("FAT32");
    std::vector<std::uint8_t> noise(512);
    // The pattern must not end like a boot sector: bytes 510 and 511 come out as 0xC1 and 0xE6
    // instead of the signature 0x55 0xAA.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
    ASSERT_EQ(f.target->Write(0, 1, noise.data()), format::TargetStatus::Ok);
    format::VolumeInfo v;
    std::string error;
    EXPECT_EQ(format::ProbeVolume(*f.target, &v, &error), format::ProbeResult::Unknown);
    EXPECT_FALSE(error.empty());
  }
  // A boot sector that claims more sectors than the disk has.
  {
    Formatted f("FAT32");
    std::uint8_t boot[512];
    ASSERT_EQ(f.target->Read(f.volume.start, 1, boot), format::TargetStatus::Ok);
    // Offset 32 holds the 32-bit total sector count of a FAT volume. The new value is about four
    // thousand million sectors on a disk of 131072; the rest of the boot sector stays valid, so
    // only the size can cause the refusal.
    format::PutLe32(boot + 32, 0xF0000000u);
    ASSERT_EQ(f.target->Write(f.volume.start, 1, boot), format::TargetStatus::Ok);
    format::VolumeInfo v;
    std::string error;
    EXPECT_EQ(format::ProbeVolume(*f.target, &v, &error), format::ProbeResult::Unknown);
    EXPECT_EQ(error, "volume larger than the disk");
  }
  // An exFAT entry set that runs past its directory.
  {
    Formatted f("ExFat");
    std::string error;
    ASSERT_TRUE(format::CopyFolderIn(*f.target, f.volume, f.source, &error)) << error;
    std::vector<std::uint8_t> root(std::size_t{f.volume.clusterSectors} * 512);
    // Data clusters are numbered from 2, hence the subtraction. A root at cluster 5 with 8 sectors
    // per cluster begins (5 - 2) * 8 = 24 sectors into the data area.
    const std::uint64_t lba = f.volume.start + f.volume.dataStart + std::uint64_t{f.volume.rootCluster - 2} * f.volume.clusterSectors;
    ASSERT_EQ(f.target->Read(lba, f.volume.clusterSectors, root.data()), format::TargetStatus::Ok);
    std::size_t at = 0;
    while (at < root.size() && root[at] != 0x85) at += 32;
    // The scan went through the 32-byte entries for the first file entry, type 0x85. Stopping here
    // when there is none keeps the write below inside the buffer.
    ASSERT_LT(at, root.size());
    // The second byte of a file entry counts the entries that follow it, so the set now claims 256
    // entries, or 8192 bytes.
    root[at + 1] = 255;
    ASSERT_EQ(f.target->Write(lba, f.volume.clusterSectors, root.data()), format::TargetStatus::Ok);
    EXPECT_FALSE(format::ExtractTree(*f.target, f.volume, f.dir.File("back"), &error));
    EXPECT_EQ(error, "broken directory entry");
  }
}

}  // namespace
