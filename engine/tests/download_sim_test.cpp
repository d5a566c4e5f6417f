/*
 * Runs the code, parameter, retry-table and erase downloads of CEntry against a simulated drive
 * and compares the traced commands and the drive's memory with what is expected. Open builds the
 * entry in order, with device, controller and error record, then clears the trace so that it
 * starts at the call under test. Flash settings and code files are added afterwards, because file
 * names, tables and erases depend on them. A memory write shows as a pair: status read A0 supplies
 * the seed and A2 carries the scrambled data. Failures are read from the CErrorEx that was
 * attached last.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "engine/device/Device.h"
#include "engine/entry/Entry.h"
#include "engine/device/IcControl.h"
#include "engine/flash/Flash.h"
#include "engine/settings/FlashSetting.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/tests/support/SimStationFixture.h"
#include "engine/tests/support/StationHome.h"
#include "platform/faultbook/ErrorEx.h"
#include "sim/CodeImage.h"
#include "sim/KeyStream.h"
#include "sim/StationFile.h"

namespace {

// Only "a flash model exists" matters to the downloads.
struct PresentFlash : IFlashModelLink {
  // Null even though the link itself is set, so a test that needs real geometry has to build a
  // CFlash of its own.
  CFlash* GetFlash() override { return nullptr; }
  int GetChipCount() const override { return 1; }
  int GetTotalBlocks() const override { return 0; }
  int GetPageMaskBytes() const override { return 0; }
  int GetSectorMaskBytes() const override { return 0; }
  bool IsBlockValid(int) const override { return true; }
  int GetPlaneIndex(int) const override { return 0; }
  bool LoadPageMaskSetting(int, uint8_t*) const override { return false; }
};

// Fills both records with running patterns, A0, A1, A2 and 0, 3, 6, so that a block sent from the
// wrong offset or to the wrong address does not compare equal.
struct FixedConfig : IConfigRecordLink {
  FixedConfig() {
    for (int i = 0; i < kNandParamBytes; ++i) nand[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < kTailBytes; ++i) tail[i] = static_cast<uint8_t>(i * 3);
  }
  CConfigTable* GetConfigTable() override { return nullptr; }
  void GetNandParam(uint8_t out[kNandParamBytes]) const override { std::memcpy(out, nand, sizeof nand); }
  // Points into this object, so it is valid only while the record lives; the NAND parameters are
  // copied out instead.
  const uint8_t* GetTail() const override { return tail; }
  uint8_t nand[kNandParamBytes];
  uint8_t tail[kTailBytes];
};

// Built from iterators and not from a C string, so zero bytes inside an image are kept.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class DownloadTest : public SimStationTest {
 protected:
  // Opens drive `drive` of the default station as a controller of `icType`.
  void Open(int drive, int icType) {
    // Remembered so that Ram and Drive look at the same drive the entry talks to.
    driveIndex = drive;
    // Replacing the entry destroys the previous one, with its device, before the open below. That
    // releases the old claim and lets a test call Open on the same drive again.
    entry = std::make_unique<CEntry>();
    entry->GetDevice()->SetSleeper(&sleeper);
    // A failed assertion here leaves Open but not the calling test, which would go on with a
    // half-built entry.
    ASSERT_EQ(entry->GetDevice()->OpenByPath(PathOf(drive).c_str()), 1);
    entry->SetIcControl(std::make_unique<CIcControl>(entry->GetDevice(), icType));
    entry->SetErrorEx(run);
    station->ClearTrace();
  }
  void WithFlash(FlashSetting fs) {
    entry->SetFlashSetting(fs);
    entry->SetFlash(std::make_unique<PresentFlash>());
  }
  // The kind decides what the image contains and the file name only where it lies, so a test can
  // store production code under the name of the scan code.
  void WriteCode(const std::string& family, const std::string& file, const std::string& kind,
                 size_t size = 3000) {
    home.Write("Code/" + family + "/" + file, Bytes(sim::MakeCodeImage(kind, family, size)));
  }
  // Reads the simulated memory directly, so checking a result adds no command to the trace.
  std::vector<uint8_t> Ram(int space, uint32_t address, size_t size) {
    std::vector<uint8_t> out(size);
    station->WithDrive(driveIndex, [&](sim::SimDrive& d) { d.ram[space].Read(address, out.data(), size); });
    return out;
  }
  // Returns a snapshot; commands sent later do not show in it, so take a new one after each step.
  sim::SimDrive Drive() {
    sim::SimDrive copy;
    station->WithDrive(driveIndex, [&](sim::SimDrive& d) { copy = d; });
    return copy;
  }
  // Sub-opcodes of the vendor commands traced so far, in order.
  std::vector<int> VendorTrace() {
    std::vector<int> ops;
    for (const auto& r : station->Trace())
      if (r.cdb.size() == 16 && r.cdb[0] == 0xF1) ops.push_back(r.cdb[15]);
    return ops;
  }

  // The entry goes first, while the station it talks to still exists. The builders are shared by
  // all tests, and one that captured a test's local variables must not outlive that test.
  void TearDown() override {
    entry.reset();
    GetEntryLayerBuilders() = EntryLayerBuilders{};
    SimStationTest::TearDown();
  }

  StationHome home;
  // Shared with the entry; a test attaches another record when it needs to see the errors of one
  // step alone.
  std::shared_ptr<CErrorEx> run = std::make_shared<CErrorEx>();
  std::unique_ptr<CEntry> entry;
  int driveIndex = 0;
};

}  // namespace

TEST_F(DownloadTest, CodeFileNamesForEveryKind) {
  Open(0, 0);  // family 8841 from the controller
  const std::string code = home.Path() + "Code/";
  // Without a flash model only the family defaults apply; boot code has none.
  EXPECT_EQ(entry->GetCodeFileName(CODE_SCAN, ""), code + "8841/extscan_nml.bin");
  EXPECT_EQ(entry->GetCodeFileName(CODE_MP, ""), code + "8841/extmp.bin");
  EXPECT_EQ(entry->GetCodeFileName(CODE_EXT, ""), code + "8841/extcode.bin");
  EXPECT_EQ(entry->GetCodeFileName(CODE_EXT01, ""), code + "8841/extcode.bin01");
  EXPECT_EQ(entry->GetCodeFileName(CODE_BOOT, ""), "");
  EXPECT_EQ(entry->GetCodeFileName(static_cast<CodeKind>(7), ""), "");

  FlashSetting wordLine = DefaultFlashSetting("AA");
  // With this flag the default scan file changes from extscan_nml.bin to extscan_ed3.bin, and the
  // 8841 extension code to extcode_tlc.bin.
  wordLine.NandFlashFlag = kNandFlagWordLine;
  WithFlash(wordLine);
  struct Case {
    CodeKind kind;
    // An empty family means the one of the opened controller, here 8841.
    const char* family;
    const char* path;
  } defaults[] = {
      {CODE_SCAN, "", "8841/extscan_ed3.bin"},
      {CODE_EXT, "", "8841/extcode_tlc.bin"},
      {CODE_EXT, "8841", "8841/extcode_tlc.bin"},
      {CODE_EXT, "8851", "8851/extcode.bin"},  // the TLC code is of the 8841 family only
      {CODE_BOOT, "8851", "8851/extmp_boot.bin"},
      {CODE_MP, "8841B", "8841B/extmp.bin"},
  };
  for (const Case& c : defaults) EXPECT_EQ(entry->GetCodeFileName(c.kind, c.family), code + c.path) << c.path;

  FlashSetting named = wordLine;
  SetFlashText(named, kScanCodeFileNameText, "scan_x.bin");
  SetFlashText(named, kMpCodeFileNameText, "abc.bin");
  SetFlashText(named, kExtCodeFileNameText, "ext_x.bin");
  WithFlash(named);
  // Names from the settings replace the defaults. EXT01 adds 01 to the extension file's name, and
  // the boot name comes from the production file: abc.bin gives abc_boot.bin.
  Case names[] = {
      {CODE_SCAN, "", "8841/scan_x.bin"}, {CODE_MP, "", "8841/abc.bin"},     {CODE_EXT, "", "8841/ext_x.bin"},
      {CODE_EXT01, "", "8841/ext_x.bin01"}, {CODE_BOOT, "", "8841/abc_boot.bin"},
  };
  for (const Case& c : names) EXPECT_EQ(entry->GetCodeFileName(c.kind, c.family), code + c.path) << c.path;

  SetFlashText(named, kMpCodeFileNameText, "v1.2.mp");
  // WithFlash takes its settings by value, so each change to named counts only after another call.
  WithFlash(named);
  EXPECT_EQ(entry->GetCodeFileName(CODE_BOOT, ""), code + "8841/v1.2_boot.bin");  // cut before the last '.'
  // Names from the flash file or a caller never leave their folder.
  SetFlashText(named, kMpCodeFileNameText, "../../etc/passwd");
  WithFlash(named);
  // A refused name gives an empty path, both for a file name from the settings and for a family
  // from the caller.
  EXPECT_EQ(entry->GetCodeFileName(CODE_MP, ""), "");
  EXPECT_EQ(entry->GetCodeFileName(CODE_SCAN, "../8851"), "");
}

TEST_F(DownloadTest, OneByteWriteIsSeededScrambledAndPadded) {
  Open(0, 0);
  // Must be on before the write, because the checks below read the payload from the trace.
  station->SetTraceData(true);
  const uint8_t byte = 0x5A;
  ASSERT_EQ(entry->DownloadBufferToRam(0, 0x1234, &byte, 1, 0x07), 1);
  const auto trace = station->Trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].cdb, (std::vector<uint8_t>{0xF1, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}));
  const std::vector<uint8_t>& a2 = trace[1].cdb;
  // The seed is the drive's seed word XORed with the build's guard value. A2 carries it high byte
  // first in bytes 11 and 12, after the address 0x1234 in bytes 3 and 4 and the length 1 in bytes
  // 5 and 6.
  const uint16_t seed = static_cast<uint16_t>(Drive().seedWord ^ build_settings::kDeviceSeedGuard);
  EXPECT_EQ(a2, (std::vector<uint8_t>{0xF1, 0, 0, 0x12, 0x34, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(seed >> 8),
                                      static_cast<uint8_t>(seed), 0x07, 0, 0xA2}));
  // On the wire: the byte under the controller's key stream (the simulator's
  // own generator), then 0xCC up to the whole unit.
  ASSERT_EQ(trace[1].dataOut.size(), 512u);
  EXPECT_EQ(trace[1].dataOut[0], static_cast<uint8_t>(0x5A ^ sim::KeyStream(seed).Next()));
  EXPECT_EQ(std::vector<uint8_t>(trace[1].dataOut.begin() + 1, trace[1].dataOut.end()),
            std::vector<uint8_t>(511, 0xCC));
  EXPECT_EQ(Ram(0, 0x1234, 1), std::vector<uint8_t>{0x5A});  // the controller holds the plain byte

  std::vector<uint8_t> block(1000);
  std::iota(block.begin(), block.end(), 0);
  const std::vector<uint8_t> before = block;
  ASSERT_EQ(entry->DownloadBufferToRam(1, 0x0100, block.data(), 1000, 0), 1);
  EXPECT_EQ(block, before);  // the caller's data is not scrambled in place
  // 1000 bytes are rounded up to two units of 512.
  EXPECT_EQ(station->Trace().back().length, 1024u);
  const sim::TraceRecord write = station->Trace().back();
  // Taken from this write's own command, so the check does not assume that two writes share a
  // seed.
  const uint16_t seed2 = static_cast<uint16_t>(write.cdb[11] << 8 | write.cdb[12]);
  std::vector<uint8_t> wire = before;
  sim::ApplyKeyStream(wire.data(), wire.size(), seed2);
  // The padding is added after scrambling, so the last 24 bytes go out as plain 0xCC.
  wire.resize(1024, 0xCC);
  EXPECT_EQ(write.dataOut, wire);
  EXPECT_EQ(Ram(1, 0x0100, 1000), before);
  EXPECT_EQ(run->GetLastError(), 0);
}

TEST_F(DownloadTest, RefusedAndFailedWrites) {
  Open(0, 0);
  const uint8_t byte = 1;
  // A status reply of garbage gives a seed the controller does not take.
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA0, sim::FaultKind::Garbage, 0, 1});
  // A refusal by the controller returns -1 with error 9, which keeps it apart from the 0 of a
  // command that could not be carried out.
  EXPECT_EQ(entry->DownloadBufferToRam(0, 0x2000, &byte, 1, 0), -1);
  EXPECT_EQ(run->GetLastError(), 9);
  EXPECT_NE(run->GetErrorList().find("DownloadBufferToRam fail, wrong password"), std::string::npos);
  EXPECT_EQ(Ram(0, 0x2000, 1), std::vector<uint8_t>{0});

  // A transport failure of A2 is error 2, whatever the last status was.
  auto second = std::make_shared<CErrorEx>();
  // A fresh record, so that error 9 from the step above cannot mix with the result of this one.
  entry->SetErrorEx(second);
  // Five failures use up all attempts of one command; with four the write would still get through.
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA2, sim::FaultKind::Fail, 0, 5});
  EXPECT_EQ(entry->DownloadBufferToRam(0, 0x2000, &byte, 1, 0), 0);
  EXPECT_EQ(second->GetLastError(), 2);
  EXPECT_NE(second->GetErrorList().find(".\\Entry:1456: DownloadBufferToRam at addr:0x2000 fail"), std::string::npos);

  // A failed status read stops the download: no write with a made-up seed.
  auto third = std::make_shared<CErrorEx>();
  entry->SetErrorEx(third);
  station->ClearTrace();
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA0, sim::FaultKind::Fail, 0, 5});
  EXPECT_EQ(entry->DownloadBufferToRam(0, 0x2000, &byte, 1, 0), 0);
  EXPECT_EQ(third->GetLastError(), 2);
  // Five tries of the status read and no A2 after them.
  EXPECT_EQ(VendorTrace(), std::vector<int>(5, 0xA0));

  // Lengths that 16 bits cannot carry are refused before anything is sent.
  station->ClearTrace();
  // 0x10000 is the first length that needs 17 bits. The largest one that fits, 0xFFFF, is accepted
  // below.
  std::vector<uint8_t> big(0x10000);
  EXPECT_EQ(entry->DownloadBufferToRam(0, 0, big.data(), 0x10000, 0), 0);
  EXPECT_EQ(entry->DownloadBufferToRam(0, 0, big.data(), -1, 0), 0);
  EXPECT_TRUE(station->Trace().empty());
  EXPECT_EQ(entry->DownloadBufferToRam(0, 0, big.data(), 0xFFFF, 0), 1);

  // Nothing to write is refused before sending: the controller would refuse
  // it, and its refusal reads as a wrong password.
  auto fourth = std::make_shared<CErrorEx>();
  entry->SetErrorEx(fourth);
  station->ClearTrace();
  // Refused whether or not the pointer is valid; the length alone decides.
  EXPECT_EQ(entry->DownloadBufferToRam(0, 0x2000, &byte, 0, 0), 0);
  EXPECT_EQ(entry->DownloadBufferToRam(0, 0x2000, nullptr, 0, 0), 0);
  EXPECT_TRUE(station->Trace().empty());
  EXPECT_EQ(fourth->GetLastError(), 2);
  EXPECT_NE(fourth->GetErrorList().find("nothing to write"), std::string::npos) << fourth->GetErrorList();
  EXPECT_EQ(fourth->GetErrorList().find("wrong password"), std::string::npos);
}

TEST_F(DownloadTest, CodeFilesLoadIntoTheCodeSpace) {
  Open(0, 0);
  WriteCode("8841", "extmp.bin", "mp", 5000);
  ASSERT_EQ(entry->DownloadCode(CODE_MP), 1);
  const sim::SimDrive d = Drive();
  // The simulator names the code by the image it received, so this also shows that the bytes
  // arrived unscrambled and in order.
  EXPECT_EQ(d.loadedCode, "mp");
  EXPECT_EQ(d.loadedCodeFamily, "8841");
  EXPECT_EQ(Ram(2, 0, 5000), sim::MakeCodeImage("mp", "8841", 5000));

  // Missing, empty and oversized files: error 10, no command.
  home.Write("Code/8841/extcode.bin", "");
  home.Write("Code/8841/extcode.bin01", std::string(0x10000, 'x'));
  // Scan code has no file, the extension file is empty, and the EXT01 file is one byte longer than
  // the largest length a write can carry.
  for (CodeKind kind : {CODE_SCAN, CODE_EXT, CODE_EXT01}) {
    auto failed = std::make_shared<CErrorEx>();
    entry->SetErrorEx(failed);
    station->ClearTrace();
    EXPECT_EQ(entry->DownloadCode(kind), 0) << kind;
    EXPECT_EQ(failed->GetLastError(), 10) << kind;
    // Not even the status read was sent, so the file is checked before the seed is fetched.
    EXPECT_TRUE(station->Trace().empty()) << kind;
  }
  auto failed = std::make_shared<CErrorEx>();
  entry->SetErrorEx(failed);
  EXPECT_EQ(entry->DownloadCodeFile(home.Path() + "Code/8841/nothing.bin"), 0);
  // The whole list is compared, so a second message for the same failure would break this.
  EXPECT_EQ(failed->GetErrorList(),
            ".\\Entry:1483: GetCode buffer from file " + home.Path() + "Code/8841/nothing.bin fail\r\n");
}

TEST_F(DownloadTest, NoMediumSwitchAndParameters) {
  UseStation(sim::PlainDiskStationText());  // a disk unit that is ready without a production
  Open(0, 0);
  // The four calls in this test show how the byte at 0x26 is formed: a first argument of 1 adds 4
  // and a second of -1 adds 2, giving 6, 0, 4 and 2. The second argument also goes to 0x335C as a
  // byte, where -1 reads back as 0xFF.
  ASSERT_EQ(entry->SetNoMedia(1, -1), 1);
  EXPECT_EQ(Ram(1, 0x26, 1), std::vector<uint8_t>{6});
  EXPECT_EQ(Ram(0, 0x335C, 1), std::vector<uint8_t>{0xFF});
  // The command itself succeeds in both states; the drive's readiness shows only in the last
  // status.
  ASSERT_EQ(entry->GetIcControl()->SendCmd00(), 1);
  EXPECT_NE(entry->GetIcControl()->GetLastStatus(), 0);  // not ready while switched
  ASSERT_EQ(entry->SetNoMedia(0, 0), 1);
  EXPECT_EQ(Ram(1, 0x26, 1), std::vector<uint8_t>{0});
  EXPECT_EQ(Ram(0, 0x335C, 1), std::vector<uint8_t>{0});
  ASSERT_EQ(entry->GetIcControl()->SendCmd00(), 1);
  EXPECT_EQ(entry->GetIcControl()->GetLastStatus(), 0);
  ASSERT_EQ(entry->SetNoMedia(1, 0), 1);
  EXPECT_EQ(Ram(1, 0x26, 1), std::vector<uint8_t>{4});
  ASSERT_EQ(entry->SetNoMedia(0, -1), 1);
  EXPECT_EQ(Ram(1, 0x26, 1), std::vector<uint8_t>{2});

  EXPECT_EQ(entry->DownloadInitParams(), 0);  // no configuration record yet
  auto config = std::make_unique<FixedConfig>();
  // Copied before the move, since the entry owns the record from then on.
  const FixedConfig expected = *config;
  entry->SetConfigTable(std::move(config));
  ASSERT_EQ(entry->DownloadInitParams(), 1);
  const sim::SimDrive d = Drive();
  EXPECT_TRUE(d.nandParamsApplied);
  EXPECT_EQ(std::vector<uint8_t>(d.nandParams.begin(), d.nandParams.end()),
            std::vector<uint8_t>(expected.nand, expected.nand + 64));
  // The first two NAND parameter bytes are also found at 0x22 in the other memory space.
  EXPECT_EQ(Ram(1, 0x22, 2), (std::vector<uint8_t>{0xA0, 0xA1}));
  EXPECT_EQ(Ram(0, 0x3548, 384), std::vector<uint8_t>(expected.tail, expected.tail + 384));
  // A9 comes last, after the memory writes it follows.
  EXPECT_EQ(station->Trace().back().cdb[15], 0xA9);
}

TEST_F(DownloadTest, ReadRetryTablesGoToTheirAddresses) {
  Open(0, 0);
  FlashSetting fs = DefaultFlashSetting("AA");
  entry->SetFlashSetting(fs);
  EXPECT_EQ(entry->DownloadReadRetry(3, 1, 0), 1);  // no read retry: nothing to send
  EXPECT_TRUE(station->Trace().empty());

  fs.ReadRetryNum = 2;
  fs.SLCReadRetryNum = 1;
  entry->SetFlashSetting(fs);
  EXPECT_EQ(entry->DownloadReadRetry(3, 1, 0), 0);  // no table builder
  std::vector<uint8_t> data(500);
  std::iota(data.begin(), data.end(), 0);
  // Cleared so that the 0x10 expected in this byte below can come only from the download call.
  data[7] = 0x00;
  int options = -1;
  // Captures data by reference, so shrinking the vector later changes what the builder returns
  // without installing a new one.
  GetEntryLayerBuilders().buildRetryData = [&](CEntry&, std::vector<uint8_t>& out, int option) {
    options = option;
    out = data;
    return static_cast<int>(out.size());
  };
  ASSERT_EQ(entry->DownloadReadRetry(3, 1, 5), 1);
  EXPECT_EQ(options, 5);
  // The 500 bytes split into 68 from offset 4, 344 from offset 72 and 84 from offset 416. The
  // first two parts lie next to each other in memory, as 0x33A8 plus 68 is 0x33EC.
  std::vector<uint8_t> slc(data.begin() + 4, data.begin() + 72);
  slc[3] = 0x10;  // the SLC bit from the caller
  EXPECT_EQ(Ram(0, 0x33A8, 68), slc);
  EXPECT_EQ(Ram(0, 0x33EC, 344), std::vector<uint8_t>(data.begin() + 72, data.begin() + 416));
  EXPECT_EQ(Ram(0, 0x31D0, 84), std::vector<uint8_t>(data.begin() + 416, data.end()));

  // Without an SLC definition only the normal one goes.
  fs.SLCReadRetryNum = 0;
  entry->SetFlashSetting(fs);
  station->ClearTrace();
  // Ends the data where the third part would begin, to match settings without an SLC table.
  data.resize(416);
  ASSERT_EQ(entry->DownloadReadRetry(3, 1, 0), 1);
  EXPECT_EQ(VendorTrace(), (std::vector<int>{0xA0, 0xA2}));
}

TEST_F(DownloadTest, EraseByListInGroupsOf128) {
  station->WithDrive(0, [](sim::SimDrive& d) { d.config.badBlocks = {5}; });
  Open(0, 0);
  std::vector<int> blocks(300);
  std::iota(blocks.begin(), blocks.end(), 0);
  ASSERT_EQ(entry->EraseBlockList(blocks.data(), 300, 1, 0), 1);
  std::vector<int> counts;
  for (const auto& r : station->Trace())
    if (r.cdb.size() == 16 && r.cdb[15] == 0xA5) {
      EXPECT_EQ(r.cdb[1], 1);
      // The list always fills 128 entries of two bytes, so the last group with 44 blocks also
      // sends 256 bytes.
      EXPECT_EQ(r.length, 256u);
      counts.push_back(r.cdb[4]);
    }
  EXPECT_EQ(counts, (std::vector<int>{128, 128, 44}));
  const sim::SimDrive d = Drive();
  // The call returned 1 although block 5 failed, so a bad block has to be found through the erase
  // status and not through the result.
  EXPECT_EQ(d.eraseCounts.size(), 299u);  // every block but the bad one
  EXPECT_EQ(d.eraseCounts.count(5), 0u);
  EXPECT_EQ(d.eraseCounts.at(299), 1);

  // The erase status of the first group, read back as the controller left
  // it: the bad block failed, the next one was erased (not the stuck-plane
  // pattern 0x0B 0x00).
  station->WithDrive(0, [](sim::SimDrive& dr) { dr.config.badBlocks = {1}; });
  const int two[] = {1, 2};
  ASSERT_EQ(entry->EraseBlockList(two, 2, 1, 0), 1);
  uint8_t status[512] = {};
  ASSERT_EQ(entry->GetIcControl()->SendCmdB1(0x4200, 2, status, sizeof status), 1);
  EXPECT_EQ(status[0], 0x0B);
  EXPECT_EQ(status[1], 0xE0);  // erased: its NAND status, never the stuck pattern

  // Block numbers beyond 16 bits are refused before anything is erased.
  station->ClearTrace();
  // Cut to 16 bits, the second number would become 3 and erase the wrong block.
  const int wide[] = {3, 0x10000 + 3};
  EXPECT_EQ(entry->EraseBlockList(wide, 2, 1, 0), 0);
  EXPECT_TRUE(station->Trace().empty());
  EXPECT_EQ(run->GetLastError(), 2);
}

TEST_F(DownloadTest, ScanStyleEraseRunsOnTheScanCode) {
  struct Case {
    int drive, icType;
    const char* family;
    // Where the scan code expects the block list; it differs between the two families.
    uint32_t listAddress;
  } cases[] = {{0, 0, "8841", 0x395C}, {2, 2, "8851", 0x385C}};
  for (const Case& c : cases) {
    Open(c.drive, c.icType);
    FlashSetting fs = DefaultFlashSetting("AA");
    fs.PhysicPageOfBlock = 256;
    entry->SetFlashSetting(fs);
    // Both files are needed: the scan code runs the erase, and the production code is loaded again
    // afterwards.
    WriteCode(c.family, "extscan_nml.bin", "scan");
    WriteCode(c.family, "extmp.bin", "mp");
    std::vector<int> blocks(130);
    std::iota(blocks.begin(), blocks.end(), 1000);
    ASSERT_EQ(entry->EraseBlockList(blocks.data(), 130, 2, 1), 1) << c.family;
    // Scan code, then list and A8 per group, then the production code again.
    EXPECT_EQ(VendorTrace(), (std::vector<int>{0xA0, 0xA2, 0xA0, 0xA2, 0xA8, 0xA0, 0xA2, 0xA8, 0xA0, 0xA2}));
    std::vector<std::vector<uint8_t>> a8;
    for (const auto& r : station->Trace())
      if (r.cdb.size() == 16 && r.cdb[15] == 0xA8) a8.push_back(r.cdb);
    ASSERT_EQ(a8.size(), 2u);
    EXPECT_EQ(a8[1], (std::vector<uint8_t>{0xF1, 0, 0, 2, 2, 0, 2, 1, 0, 0, 0, 1, 0, 0, 0, 0xA8}));
    // The second group is written over the first at the same address, so only its two blocks are
    // found there, high byte first: 1128 is 0x0468.
    EXPECT_EQ(Ram(0, c.listAddress, 4), (std::vector<uint8_t>{0x04, 0x68, 0x04, 0x69}));  // blocks 1128, 1129
    const sim::SimDrive d = Drive();
    EXPECT_EQ(d.eraseCounts.size(), 130u);
    EXPECT_EQ(d.loadedCode, "mp");
  }

  // Through a plane mapper of the flash model: its bind count goes to A8.
  Open(0, 0);
  FlashSetting geometry = DefaultFlashSetting("AA");
  geometry.PlaneOfBank = 2;
  geometry.PhysicBlockOfBank = 2048;
  geometry.ValidBlockOfBank = 2000;
  geometry.ErasePageOfBlock = geometry.ValidPageOfBlock = geometry.PhysicPageOfBlock = 256;
  geometry.SectorOfPage = 32;
  geometry.PageBytes = 18336;
  entry->SetFlashSetting(geometry);
  // A real model is needed here, because the mapper works from its geometry. IsUsable guards
  // against settings that do not fit together.
  CFlash model(1, entry->GetFlashSetting());
  ASSERT_TRUE(model.IsUsable()) << model.GetSettingError();
  const CPlaneAddressMapper mapper(&model, 1, 0, 0);
  const int pair[] = {10, 11};
  // Depends on the 8841 scan and production files that the loop above left in the home folder.
  ASSERT_EQ(entry->EraseBlocks(pair, 2, &mapper, 1), 1);
  std::vector<uint8_t> lastA8;
  for (const auto& r : station->Trace())
    if (r.cdb.size() == 16 && r.cdb[15] == 0xA8) lastA8 = r.cdb;
  ASSERT_FALSE(lastA8.empty());
  EXPECT_EQ(lastA8[3], 2);  // two planes bound
  const int wideBlock[] = {0x10000};
  EXPECT_EQ(entry->EraseBlocks(wideBlock, 1, &mapper, 0), 0);  // refused, not cut to block 0

  // Without scan code the controller refuses the scan-style erase.
  Open(0, 0);
  entry->SetFlashSetting(DefaultFlashSetting("AA"));
  // Production code under the scan file's name: the file is found and can be loaded, and the
  // refusal comes only when the erase is sent.
  WriteCode("8841", "extscan_nml.bin", "mp");
  const int one[] = {7};
  EXPECT_EQ(entry->EraseBlockList(one, 1, 1, 1), 0);
  EXPECT_NE(run->GetErrorList().find("scan style erase block fail!"), std::string::npos);
  // The refused erase must not have touched the block.
  EXPECT_EQ(Drive().eraseCounts.count(7), 0u);
}
