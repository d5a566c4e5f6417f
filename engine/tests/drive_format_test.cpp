// Disk formatting on a simulated drive: every disk type through FormatDisks,
// the images checked with the file-system tools and the files compared, the
// login block, and the warnings and failures of the readiness, letter and
// login steps.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/device/ControllerRam.h"
#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Md5.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "engine/tests/support/ScanFixture.h"
#include "platform/device/DriveLetters.h"
#include "platform/format/FormatExports.h"
#include "platform/format/Layout.h"
#include "platform/format/Operations.h"
#include "platform/format/tests/support/FormatTestSupport.h"
#include "platform/paths/StationPaths.h"
#include "platform/text/Utf.h"
#include "sim/DiskModel.h"
#include "sim/Faults.h"

namespace {

// Counted in 512-byte sectors: 2048 of them make 1 MiB, so this is 131,072.
constexpr uint32_t kDisk = 64 * 2048;  // 64 MiB

// The data package's side of formatting: the disk layout of its USB table
// and the LUN change, as the package downloads it (big-endian sizes and
// starts, type codes, LUN bytes, the protection byte and the disk count).
// Every disk starts write-protected.
class DiskPackage : public NullPackageLink {
 public:
  // Fills the block that DownloadDiskInfo sends: sizes from byte 0, starts from byte 16,
  // protection bits in byte 48, the count in byte 49. Each disk starts where the one before it
  // ends, so sizes {4096, 2880, 131072} give starts 0, 4096 and 6976, byte 48 = 0x07 and byte 49 =
  // 3. There is room for four sizes; a fifth would land on the first start.
  DiskPackage(CEntry* entry, std::vector<uint32_t> sizes) : m_entry(entry), m_sizes(std::move(sizes)) {
    uint32_t start = 0;
    for (size_t d = 0; d < m_sizes.size(); ++d) {
      Put32(4 * d, m_sizes[d]);
      Put32(16 + 4 * d, start);
      start += m_sizes[d];
      m_block[48] |= static_cast<uint8_t>(1u << d);
    }
    m_block[49] = static_cast<uint8_t>(m_sizes.size());
  }
  // An index outside the list gives 0 rather than an error, and Drive relies on that to count the
  // disks.
  uint32_t GetUsbInfo(int index) const override {
    return index >= 0 && index < static_cast<int>(m_sizes.size()) ? m_sizes[static_cast<size_t>(index)] : 0;
  }
  // Returns 0 when the download is refused, -1 when a no-media change fails and 1 on success.
  // Without a refresh it returns with no-media still set, so the caller has to end that state
  // itself, as SameFiles does.
  int DownloadDiskInfo(int lun, int disk, int clearProtection, int withRefresh) override {
    // The block is kept between calls, so a LUN change or a cleared protection bit is sent again
    // with every later download.
    m_block[44 + lun] = static_cast<uint8_t>(disk);
    // Both the disk's low bit and its partner four bits up are cleared; for disk 1 the mask is
    // 0x22.
    if (clearProtection != 0) m_block[48] = static_cast<uint8_t>(m_block[48] & ~((1u << disk) | (1u << (disk + 4))));
    if (m_entry->DownloadBufferToRam(0, sim::kDiskInfoAddress, m_block.data(), sim::kDiskInfoLength, 0) != 1) return 0;
    if (m_entry->SetNoMedia(1, -1) != 1) return -1;
    if (withRefresh == 0) return 1;
    ++refreshes;
    // The hook runs while no-media is still set, so a fault it arms is in place before the medium
    // comes back.
    if (onRefresh) onRefresh();
    return m_entry->SetNoMedia(0, -1) == 1 ? 1 : -1;
  }
  int refreshes = 0;
  std::function<void()> onRefresh;

 private:
  void Put32(size_t at, uint32_t v) {
    // Most significant byte first: 131,072 (0x00020000) is stored as 00 02 00 00.
    for (int i = 0; i < 4; ++i) m_block[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  // Not owned; it is the entry that is given ownership of this package.
  CEntry* m_entry;
  std::vector<uint32_t> m_sizes;
  std::array<uint8_t, sim::kDiskInfoLength> m_block{};
};

// A test builds the drive with Drive, describes each disk with Disk, runs the formatting, then
// looks at the result from outside through Volume and LoginArea or through the drive letter with
// SameFiles.
class DiskFormatTest : public ScanDriveTest {
 protected:
  // A drive whose flash holds its boot table, with disks of these sizes.
  DiskPackage* Drive(std::vector<uint32_t> sizes, const std::string& extraKeys = "") {
    Build(ScanGeometry{}, "chipX 2014", "boottable=1\nplaindisks=1\n" + extraKeys);
    sim::SetDiskFolder(home.Path() + "simstate");
    auto package = std::make_unique<DiskPackage>(entry.get(), std::move(sizes));
    // Taken before the move, which leaves the unique_ptr empty; the tests use it to change LUNs
    // and set the hook while the entry owns the package.
    DiskPackage* p = package.get();
    entry->SetDataPackage(std::move(package));
    // The highest disk with a size decides: {kDisk} gives 1, three sizes give 3. A fourth would
    // not be counted.
    entry->GetUserSetting()->DiskNum = static_cast<int32_t>(p->GetUsbInfo(2) ? 3 : p->GetUsbInfo(1) ? 2 : 1);
    return p;
  }
  DiskSetting& Disk(int d, int type, int fileSystem, const std::string& label, const std::string& copyPath = "") {
    DiskSetting& s = entry->GetUserSetting()->Disk[d];
    // Clears what an earlier call left, so only the fields set here and those the test adds
    // through the returned reference apply.
    s = DiskSetting{};
    s.DiskType = type;
    s.FatFormat = fileSystem;
    text::ToField(label, s.Volume);
    text::ToField(copyPath, s.CopyPath);
    return s;
  }
  std::string Files(const std::string& name) {
    const std::string root = home.Path() + name;
    formattest::WriteSampleTree(root);
    return root;
  }
  void TearDown() override {
    // Comes first because a check still running in the background would go on using the drive and
    // its letter during the teardown.
    WaitReadWriteChecks();
    // Bindings are not tied to the fixture object, so letters left bound here would be taken in
    // the next test as well.
    for (char c = device::DriveLetters::kFirst; c <= device::DriveLetters::kLast; ++c) device::DriveLetters::Unbind(c);
    ScanDriveTest::TearDown();
    sim::SetDiskFolder("");
  }
  // The volume of disk d as an image file, and whether its checker passes.
  std::string Volume(int d, uint32_t sectors, int layoutFlag, const char* fsName) {
    std::string error;
    const std::string disk = home.Path() + "disk" + std::to_string(d) + ".img";
    EXPECT_TRUE(sim::ExportDisk(*station, 0, d, disk, &error)) << error;
    // The cut follows the computed layout, not anything read from the image, so sectors and fsName
    // must match what the disk was formatted with; another name could cut at the wrong place.
    format::Layout layout;
    EXPECT_TRUE(format::ComputeLayout(sectors, layoutFlag, fsName, &layout, &error)) << error;
    const std::string volume = home.Path() + "volume" + std::to_string(d) + ".img";
    formattest::ExtractVolume(disk, layout.volumeStart, layout.volumeSectors, volume);
    return volume;
  }
  // Points LUN 0 at disk d again and compares its files with `source`.
  int SameFiles(DiskPackage* p, int d, const std::string& source) {
    // No refresh is asked for, so the call leaves no-media set and the next line ends it. Until
    // then the letter has no medium to compare.
    p->DownloadDiskInfo(0, d, 0, 0);
    entry->SetNoMedia(0, -1);
    const std::string root = std::string(1, static_cast<char>(entry->GetDriver())) + ":\\";
    return formatlib::Bind<formatlib::kCompareFolder>(FormatOrdinals)(root.c_str(), source.c_str());
  }
  std::array<uint8_t, 512> LoginArea() {
    std::array<uint8_t, 512> area{};
    station->WithDrive(0, [&](sim::SimDrive& d) { area = d.loginArea; });
    return area;
  }
  // The expected login area: the key derived from the password as UTF-16LE text from byte 0, with
  // zeros up to byte 512.
  static std::array<uint8_t, 512> LoginBlock(const std::string& password) {
    std::array<uint8_t, 512> block{};
    CMd5 md5;
    const std::string bytes = text::ToUtf16Le(text::ToUtf16(md5.DeriveLoginKey(password)));
    std::memcpy(block.data(), bytes.data(), bytes.size());
    return block;
  }
  int Warning() const { return run->GetWarningCode(); }
};

}  // namespace

TEST_F(DiskFormatTest, NtfsFatAndExFatDisksGetTheirFilesAndCheckClean) {
  DiskPackage* p = Drive({kDisk, kDisk, kDisk});
  const std::string files = Files("files");
  // The third argument selects the file system, as the checks below show: 3 NTFS, 1 FAT32, 2
  // exFAT.
  Disk(0, 0, 3, "Big Data", files);  // NTFS first: no letter yet
  Disk(1, 1, 1, "Fat Disk", files);
  Disk(2, 0, 2, "Ex Disk", files);
  ASSERT_EQ(entry->FormatDisks(), 0) << run->GetErrorList();
  EXPECT_EQ(Warning(), 0);
  ASSERT_NE(entry->GetDriver(), 255);

  // With -n the tools only report and leave the image unchanged.
  EXPECT_EQ(formattest::Tool({"ntfsfix", "-n", Volume(0, kDisk, 0, "NTFS")}).exitCode, 0);
  EXPECT_EQ(formattest::Tool({"fsck.fat", "-n", Volume(1, kDisk, 0, "FAT32")}).exitCode, 0);
  EXPECT_EQ(formattest::Tool({"fsck.exfat", "-n", Volume(2, kDisk, 0, "ExFat")}).exitCode, 0);
  for (int d = 0; d < 3; ++d) EXPECT_EQ(SameFiles(p, d, files), 1) << d << FormatLastError();
  // FAT: the label and the files as the tools read them.
  const std::string fat = Volume(1, kDisk, 0, "FAT32");
  // FAT keeps labels in upper case, so "Fat Disk" comes back as "FAT DISK".
  EXPECT_NE(formattest::Tool({"fatlabel", fat}).output.find("FAT DISK"), std::string::npos);
  const std::string back = home.Path() + "back";
  std::filesystem::create_directories(back);
  ASSERT_EQ(formattest::Tool({"mcopy", "-i", fat, "-s", "-n", "::/*", back + "/"}).exitCode, 0);
  // diff also reports files present on one side only, which makes this a check independent of the
  // library's own comparison.
  EXPECT_EQ(formattest::Tool({"diff", "-r", files, back}).exitCode, 0);
}

TEST_F(DiskFormatTest, CdRomImageFloppyAndALaterCdRomDisk) {
  DiskPackage* p = Drive({4096, 2880, kDisk});
  // An image that does not end on a sector.
  std::string iso(200 * 1024 + 77, '\0');
  // The first term repeats every 256 bytes, so alone it would make all sectors alike. Adding the
  // sector number makes neighbours differ: byte 0 is 0 and byte 512 is 1, so a shifted or repeated
  // sector shows. The length is 400 sectors and 77 bytes.
  for (size_t i = 0; i < iso.size(); ++i) iso[i] = static_cast<char>(i * 131 + i / 512);
  home.Write("image.iso", iso);
  Disk(0, 2, 0, "", home.Path() + "image.iso");
  const std::string small = home.Path() + "small";
  std::filesystem::create_directories(small);
  home.Write("small/readme.txt", "floppy");
  Disk(1, 5, 1, "Floppy", small);
  Disk(2, 2, 1, "Second", small);  // a CD-ROM disk other than 0: formatted, no files
  ASSERT_EQ(entry->FormatDisks(), 0) << run->GetErrorList();

  std::string error;
  const std::string disk0 = home.Path() + "disk0.img";
  ASSERT_TRUE(sim::ExportDisk(*station, 0, 0, disk0, &error)) << error;
  std::ifstream in(disk0, std::ios::binary);
  std::string written(iso.size(), '\0');
  in.read(written.data(), static_cast<std::streamsize>(written.size()));
  // Only the image's own length is compared; what follows byte 77 of its last sector is left open.
  EXPECT_TRUE(written == iso);

  // The floppy: FAT12 of 2,879 sectors, clean, with its file.
  const std::string floppy = Volume(1, 2880, 0, "FAT12");
  EXPECT_EQ(std::filesystem::file_size(floppy), 2879u * 512);
  EXPECT_EQ(formattest::Tool({"fsck.fat", "-n", floppy}).exitCode, 0);
  EXPECT_NE(formattest::Tool({"mdir", "-i", floppy, "::/"}).output.find("readme"), std::string::npos);
  EXPECT_EQ(formattest::Tool({"fsck.fat", "-n", Volume(2, kDisk, 0, "FAT32")}).exitCode, 0);
  // 0 means the trees differ: readme.txt was not copied to this disk although a copy path was set.
  EXPECT_EQ(SameFiles(p, 2, small), 0);
}

TEST_F(DiskFormatTest, LoginDiskGetsTheLoginFilesAndTheVerifiedBlock) {
  Drive({kDisk});
  home.Write("Login/login.exe", "login tool");
  // No copy path is given, so the login file found on the volume below must come from the Login
  // folder.
  DiskSetting& s = Disk(0, 3, 1, "Secure");
  text::ToField("s3cret pass", s.DiskPass);
  ASSERT_EQ(entry->FormatDisks(), 0) << run->GetErrorList();
  EXPECT_EQ(Warning(), 0);
  EXPECT_EQ(LoginArea(), LoginBlock("s3cret pass"));
  const std::string volume = Volume(0, kDisk, 0, "FAT32");
  EXPECT_NE(formattest::Tool({"mdir", "-i", volume, "::/"}).output.find("login"), std::string::npos);
}

TEST_F(DiskFormatTest, PasswordIsWrittenEvenWhenTheFileSystemNeverBecomesReady) {
  DiskPackage* p = Drive({kDisk});
  home.Write("Login/login.exe", "login tool");
  DiskSetting& s = Disk(0, 3, 2, "Secure");
  text::ToField("pw", s.DiskPass);
  // After the format every LUN change leaves the disk answering NOT READY.
  p->onRefresh = [&] { station->WithDrive(0, [](sim::SimDrive& d) { d.disks.notReadyLeft = 1000; }); };
  // A disk that stays not ready is a warning and not a failure, so the run goes on to write the
  // password.
  ASSERT_EQ(entry->FormatDisks(), 0) << run->GetErrorList();
  EXPECT_EQ(p->refreshes, 7);  // the change after the format and six more questions
  EXPECT_NE(Warning(), 0);     // not ready (3), then the login files not copied (2)
  EXPECT_EQ(LoginArea(), LoginBlock("pw"));
}

TEST_F(DiskFormatTest, ALoginBlockThatDoesNotReadBackFailsTheRun) {
  Drive({kDisk}, "fault=vendor:AC:garbage:1:1\n");  // the read-back (second AC) answers garbage
  DiskSetting& s = Disk(0, 3, 1, "Secure");
  text::ToField("pw", s.DiskPass);
  // A block that cannot be confirmed ends the run with -1, unlike the not-ready disk above, which
  // only warns.
  EXPECT_EQ(entry->FormatDisks(), -1);
  EXPECT_NE(run->GetErrorList().find("Login password verify fail"), std::string::npos) << run->GetErrorList();
  EXPECT_EQ(Warning(), 4);
}

TEST_F(DiskFormatTest, ARefusedLoginBlockFailsTheRun) {
  Drive({kDisk}, "fault=vendor:AC:status=02:1\n");
  DiskSetting& s = Disk(0, 3, 1, "Secure");
  text::ToField("pw", s.DiskPass);
  EXPECT_EQ(entry->FormatDisks(), -1);
  // Here the write itself is refused, so the area still holds its zeros.
  EXPECT_EQ(LoginArea(), (std::array<uint8_t, 512>{}));
}

TEST_F(DiskFormatTest, NoFreeLetterFailsOnlyWhenFilesAreToBeCopied) {
  Drive({kDisk});
  // Every letter is bound to the drive's own volume, which leaves none free for the formatting to
  // take.
  const std::string volume = device::ActiveBackend()->VolumeOf(entry->GetDevice()->GetDeviceNumber());
  for (char c = device::DriveLetters::kFirst; c <= device::DriveLetters::kLast; ++c)
    ASSERT_TRUE(device::DriveLetters::Bind(c, volume));
  // The last argument asks for the file copy. With 0 no letter is needed, and its lack does not
  // even raise a warning.
  EXPECT_EQ(entry->FormatVolume(0, kDisk, "NoCopy", 1, -1, 0, 0), 0) << run->GetErrorList();
  EXPECT_EQ(Warning(), 0);
  EXPECT_EQ(entry->FormatVolume(0, kDisk, "Copy", 1, -1, 0, 1), -1);
  EXPECT_NE(run->GetErrorList().find("CopyFiles fail"), std::string::npos);
  EXPECT_EQ(entry->GetDriver(), 255);
}

TEST_F(DiskFormatTest, ReadWriteCheckRunsOnTheFormattedDiskWhenSwitchedOn) {
  Drive({kDisk});
  Disk(0, 0, 1, "Checked");
  ASSERT_EQ(entry->FormatDisks(), 0) << run->GetErrorList();
  auto writes = [&] {
    int n = 0;
    // 0x2A is the SCSI WRITE(10) command; the empty test comes first because cdb[0] needs at least
    // one byte.
    for (const auto& r : station->Trace()) n += !r.cdb.empty() && r.cdb[0] == 0x2A ? 1 : 0;
    return n;
  };
  // The formatting wrote with the same command, so without this the count below would prove
  // nothing about the check.
  station->ClearTrace();
  EXPECT_EQ(entry->RunH2TestAfterMp(), 0);  // switched off
  UserSetting* us = entry->GetUserSetting();
  us->IsRWTest = 1;
  us->RWPercent = 1;
  // The configured test program is never run: it would leave a marker.
  const std::string program = home.Path() + "h2test.sh", marker = home.Path() + "h2test-ran";
  home.Write("h2test.sh", "#!/bin/sh\ntouch '" + marker + "'\n");
  // Without the execute right the script could not run in any case, and a missing marker would say
  // nothing.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  text::ToField(program, us->H2TestPath);
  // -1 is no failure here: the writes counted after the wait show that the check ran.
  EXPECT_EQ(entry->RunH2TestAfterMp(), -1);
  WaitReadWriteChecks();
  EXPECT_GT(writes(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));

  CEntry::H2TestResultCallback(entry.get(), "a", "b", "PASS 1 MB");
  EXPECT_NE(entry->GetDetailInfo().find("H2Test Result:\r\nPASS 1 MB\r\n"), std::string::npos);
}

TEST_F(DiskFormatTest, ACraftedBitmapEntryFailsTheCheckAndTheComparisonWithItsReason) {
  // The drive answers its exFAT root directory with a bitmap of 1 TiB more:
  // a station-file fault on the sector the formatting put the root in.
  DiskPackage* p = Drive({kDisk});
  Disk(0, 0, 2, "Crafted");
  ASSERT_EQ(entry->FormatDisks(), 0) << run->GetErrorList();
  std::string error;
  auto target = format::MakeOwningStorageTarget(format::OpenLetter(entry->GetDriver(), &error));
  ASSERT_TRUE(target) << error;
  format::VolumeInfo v;
  ASSERT_EQ(format::ProbeVolume(*target, &v, &error), format::ProbeResult::Found) << error;
  // exFAT numbers its data clusters from 2, hence the subtraction. With root cluster 5 and 8
  // sectors a cluster, the root lies 24 sectors into the data area.
  const std::uint64_t root = v.start + v.dataStart + std::uint64_t{v.rootCluster - 2} * v.clusterSectors;
  std::vector<std::uint8_t> sector(512);
  ASSERT_EQ(target->Read(root, 1, sector.data()), format::TargetStatus::Ok);
  // Directory entries are 32 bytes long, and type 0x81 marks the allocation bitmap. Ending at 512
  // means none was found in this sector.
  std::size_t bitmap = 0;
  while (bitmap < 512 && sector[bitmap] != 0x81) bitmap += 32;
  ASSERT_LT(bitmap, 512u);
  target.reset();
  char text[64];
  // The entry's length is a little-endian 64-bit number in bytes 24 to 31, so byte 29 counts units
  // of 2^40, which is 1 TiB. For an entry at offset 0 the poke goes to 1d, in hex.
  std::snprintf(text, sizeof text, "scsi:28@%llu:poke=%zx/01", static_cast<unsigned long long>(root), bitmap + 29);
  sim::FaultRule rule;
  ASSERT_TRUE(sim::ParseFaultRule(text, &rule, &error)) << error;
  // Added only now, so that the formatting and the probe above worked with the true sector.
  station->AddFault(0, rule);

  const std::string files = Files("files");
  EXPECT_EQ(SameFiles(p, 0, files), 0);
  // No files were copied to this disk, so the 0 above could also mean a plain difference. The text
  // shows that the bitmap stopped the comparison.
  EXPECT_NE(std::string(FormatLastError()).find("allocation bitmap outside the cluster heap"), std::string::npos)
      << FormatLastError();
  // The check as the engineering command starts it, with the entry's result callback.
  SetReadWriteCheckPercent(entry->GetPortIndex(), 1);
  // 1 says only that the check was started. The entry passed first is the context the callback
  // needs to store the result.
  ASSERT_EQ(formatlib::Bind<formatlib::kStartReadWriteCheck>(FormatOrdinals)(
                entry.get(), entry->GetPortIndex(), "", entry->GetDriver(), 1, &CEntry::H2TestResultCallback),
            1);
  // The result reaches the detail text through the callback, so it may be read only after the
  // check has ended.
  WaitReadWriteChecks();
  EXPECT_NE(entry->GetDetailInfo().find("H2Test Result:\r\nFAIL: allocation bitmap outside the cluster heap"),
            std::string::npos)
      << entry->GetDetailInfo();
}
