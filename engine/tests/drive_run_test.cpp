// Production runs on the simulated station: every mode through RunMp, the
// command sequence each sends (the golden trace), what the drive holds
// afterwards, the table retries over fill-block types and failed blocks,
// the re-production from the production record, and the error code of a
// fault at each phase.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/collset/Collset.h"
#include "engine/collset/CollsetManager.h"
#include "engine/drive/RunSteps.h"
#include "engine/drive/RuncoreExports.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/PreScan.h"
#include "engine/package/DataPackage.h"
#include "engine/support/FileHelpers.h"
#include "engine/entry/EntryLinks.h"
#include "engine/record/MpInfoManager.h"
#include "engine/settings/FlashSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/support/ByteOrder.h"
#include "engine/tests/support/DriveStationFixture.h"
#include "engine/tests/support/StationHome.h"
#include "platform/faultbook/ErrorEx.h"
#include "platform/paths/StationPaths.h"
#include "sim/Station.h"

namespace {

// Command groups of the trace, in the spelling of Compact().
const std::string kNoMedia = "A0 A2:1:0026 A0 A2:0:335C ";
const std::string kCodeHead = "A0 A2:2:0000 " + kNoMedia + "A0 A2:0:3546 A0 A2:0:36C8 A0 A2:1:0022 A0 A2:0:3548 A9 ";
const std::string kEraseAll = "A5 B1 A5 B1 A5 B1 A5 B1 ";
// A flow file that gives the pre-scan's result without measuring.
const char kPreScanFromFlow[] =
    "<prescan descript=\"PreScan\" run=\"0\"></prescan>\n<scan descript=\"Scan\" run=\"1\"></scan>\n";

class RunTest : public DriveStationTest {
 protected:
  void SetUp() override {
    DriveStationTest::SetUp();
    WriteFlashFile(kSmallDriveFlashFile);
    WriteScanCodes();
    saved = GetRunSteps();
    std::filesystem::remove_all(station::FolderPath(station::Folder::Flow));
    std::filesystem::remove_all(station::DebugPortFolder(-1));
  }
  void TearDown() override {
    GetRunSteps() = saved;
    DriveStationTest::TearDown();
  }
  // Opened and identified in `mode`, with a fresh error object as the MP thread makes.
  std::unique_ptr<CEntry> Ready(int mode, const std::string& stationText = kSmallDriveStation) {
    setting.ScanLevel = mode;
    setting.ScanBlockCount = 4;
    setting.BackupCount = 2;
    UseDrives(stationText);
    std::unique_ptr<CEntry> entry = OpenEntry(0);
    EXPECT_EQ(entry->Identify(), 1);
    entry->SetErrorEx(std::make_shared<CErrorEx>());
    station->ClearTrace();
    return entry;
  }
  // The vendor commands of the trace, a token each ("A2:<space>:<address>"
  // for RAM writes), a run of one command as "<token>+".
  std::string Compact() {
    std::string out, last;
    for (const sim::TraceRecord& r : station->Trace()) {
      if (r.cdb.size() < 16 || r.cdb[0] != 0xF1) continue;
      char token[32];
      if (r.cdb[15] == 0xA2)
        std::snprintf(token, sizeof token, "A2:%d:%04X", r.cdb[1], r.cdb[3] << 8 | r.cdb[4]);
      else
        std::snprintf(token, sizeof token, "%02X", r.cdb[15]);
      if (token == last && (r.cdb[15] == 0xA6 || r.cdb[15] == 0xA8)) {
        if (out[out.size() - 2] != '+') out.insert(out.size() - 1, "+");
        continue;
      }
      last = token;
      out += std::string(token) + " ";
    }
    return out;
  }
  static std::string Errors(CEntry& entry) { return entry.GetErrorEx()->GetErrorList(); }
  static int Code(CEntry& entry) { return entry.GetErrorEx()->GetLastError(); }
  void WriteFlow(int port, const std::string& body) {
    tandreltest_write(station::FolderPath(station::Folder::Flow) + "flow" + std::to_string(port + 1) + ".xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<flow flashid=\"98DE98927672\" chipcount=\"1\">\n" +
                          body + "</flow>\n");
  }
  static void tandreltest_write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Steps that make a package and record what the table writer was given.
  void FakeSteps(std::vector<int>* fillTypes, std::function<int()> written, int drops) {
    RunSteps& steps = GetRunSteps();
    steps.processPackage = [](CEntry& e, int) {
      e.SetDataPackage(std::make_unique<NullPackageLink>());
      return 0;
    };
    steps.writeSystemTables = [fillTypes, written](CEntry& e) {
      fillTypes->push_back(e.GetFlashSetting()->FillBlockType);
      return written();
    };
    auto left = std::make_shared<int>(drops);
    steps.dropFailedBlocks = [left](CEntry&) { return (*left)-- > 0 ? 1 : 0; };
    steps.formatDisks = [](CEntry&) { return 0; };
  }
  RunSteps saved;
};

TEST_F(RunTest, GoldenTraceOfEveryMode) {
  struct Case {
    int mode;
    std::string trace;  // the vendor commands, from the start of RunMp
    int result, code;
    const char* lastError;  // the last error entry ("" none)
    const char* flow = "";  // flow file body
  } cases[] = {
      {4, kNoMedia + kCodeHead + kEraseAll, 0, 0, ""},
      // The factory scan reads the marks (A6), the package is built, the
      // tables are programmed (A7: "*" ends a prefix, the rest must hold
      // one) and the disks formatted: the drive passes.
      {0, kNoMedia + kCodeHead + "A6+ A0 A2:2:0000 *", 0, 0, ""},
      {3, kNoMedia + kCodeHead + kEraseAll + "A6+ A0 A2:2:0000 *", 0, 0, ""},
      // Without a boot table there is no production record to take.
      {2, kNoMedia + "A1 ", -1, 4, "Scan boot table fail"},
      // The pre-scan's result from the flow file, the block scan (scan code,
      // tables and A8 reads), the package, tables and disks: it passes.
      {1, kNoMedia + kCodeHead + kEraseAll + "A0 A2:0:2000 *", 0, 0, "",
       kPreScanFromFlow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    std::unique_ptr<CEntry> entry = Ready(c.mode);
    if (*c.flow != 0) WriteFlow(entry->GetPortIndex(), c.flow);
    EXPECT_EQ(entry->RunMp(), c.result) << Errors(*entry);
    const std::string trace = Compact();
    if (c.trace.back() == '*') {
      EXPECT_EQ(trace.substr(0, c.trace.size() - 1), c.trace.substr(0, c.trace.size() - 1));
      EXPECT_NE(trace.find(c.mode == 1 ? "A8" : "A7"), std::string::npos) << trace;
    } else {
      EXPECT_EQ(trace, c.trace);
    }
    EXPECT_EQ(Code(*entry), c.code) << Errors(*entry);
    const std::string errors = Errors(*entry);
    if (*c.lastError != 0) {
      EXPECT_NE(errors.find(c.lastError), std::string::npos) << errors;
    }
    if (c.mode == 4 || c.mode == 3 || c.mode == 1)
      station->WithDrive(0, [](sim::SimDrive& d) { EXPECT_EQ(d.eraseCounts.size(), 500u); });
    // The reserved RAM address went big-endian to 0x3546.
    if (c.mode != 2)
      station->WithDrive(0, [](sim::SimDrive& d) {
        EXPECT_EQ(d.ram[0].At(0x3546), 0x20);
        EXPECT_EQ(d.ram[0].At(0x3547), 0x00);
      });
  }
}

TEST_F(RunTest, SystemTablesRetryFillTypesThenDropFailedBlocks) {
  struct Case {
    const char* name;
    uint8_t fillType;
    bool wordLine;
    int writtenAt;  // call number that writes the tables (-1 never, -2 the first fails hard)
    int drops;
    std::vector<int> tried;
    int result, code;
  } cases[] = {
      {"every type twice, then the drops, then code 5", 3, false, -1, 2,
       {3, 3, 0, 0, 1, 1, 2, 2, 4, 4, 5, 5, 6, 6, 6, 6}, -1, 5},
      {"word-line flash: only its own type", 3, true, -1, 1, {3, 3, 3}, -1, 5},
      {"written at the second type's first try", 0, false, 3, 0, {0, 0, 1}, 0, 0},
      {"written after a drop", 0, true, 3, 5, {0, 0, 0}, 0, 0},
      {"a hard failure ends at once", 2, false, -2, 5, {2}, -1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CEntry> entry = Ready(0);
    FlashSetting* fs = entry->GetFlashSetting();
    fs->FillBlockType = c.fillType;
    fs->NandFlashFlag = c.wordLine ? (fs->NandFlashFlag | kNandFlagWordLine) : (fs->NandFlashFlag & ~kNandFlagWordLine);
    std::vector<int> tried;
    auto calls = std::make_shared<int>(0);
    const int at = c.writtenAt;
    FakeSteps(&tried, [calls, at] {
      ++*calls;
      if (at == -2) return -1;
      return *calls == at ? 1 : 0;
    }, c.drops);
    // A word-line flash would take the page order from a stored mask; none is stored here.
    EXPECT_EQ(entry->RunMp(), c.result) << Errors(*entry);
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(Code(*entry), c.code);
    if (c.code == 5) { EXPECT_NE(Errors(*entry).find("Write System Table fail!"), std::string::npos); }
  }
}

TEST_F(RunTest, FormattingAndTheCheckAfterwards) {
  std::vector<int> tried;
  int checks = 0;
  {
    std::unique_ptr<CEntry> entry = Ready(0);
    FakeSteps(&tried, [] { return 1; }, 0);
    GetRunSteps().runH2TestAfterMp = [&checks](CEntry&) { return ++checks, -1; };
    EXPECT_EQ(entry->RunMp(), 0) << Errors(*entry);
    EXPECT_EQ(checks, 1);  // its result does not change the outcome
  }
  {
    std::unique_ptr<CEntry> entry = Ready(0);
    FakeSteps(&tried, [] { return 1; }, 0);
    GetRunSteps().formatDisks = [](CEntry&) { return -1; };
    EXPECT_EQ(entry->RunMp(), -1);
    EXPECT_EQ(Code(*entry), 6);
    EXPECT_NE(Errors(*entry).find("Format fail!"), std::string::npos);
  }
  {
    // Not in the build: the run fails at the step with its code.
    std::unique_ptr<CEntry> entry = Ready(0);
    FakeSteps(&tried, [] { return 1; }, 0);
    GetRunSteps().formatDisks = nullptr;
    EXPECT_EQ(entry->RunMp(), -1);
    EXPECT_EQ(Code(*entry), 6);
  }
  {
    // An unknown mode runs no step and fails without a code of its own.
    std::unique_ptr<CEntry> entry = Ready(5);
    FakeSteps(&tried, [] { return 1; }, 0);
    EXPECT_EQ(entry->RunMp(), -1);
    EXPECT_EQ(Code(*entry), 0);
    EXPECT_EQ(Compact(), kNoMedia);
  }
}

// A production record of the drive's current state (the pre-scan of a
// factory scan), with its schema and length as given.
std::vector<uint8_t> MakeRecord(CEntry& entry, int schema, int cutTo = -1) {
  EXPECT_EQ(entry.CreateMpInfoManager(), 1);
  CMpInfoManager* record = entry.GetMpInfoManager();
  std::vector<uint8_t> bytes(record->GetBuffer(), record->GetBuffer() + record->GetLength());
  PutLe16(bytes.data() + CMpInfoManager::kSchemaAt, static_cast<uint16_t>(schema));
  PutLe32(bytes.data() + CMpInfoManager::kPayloadLengthAt, static_cast<uint32_t>(bytes.size()) - CMpInfoManager::kHeaderBytes);
  if (cutTo >= 0) bytes.resize(static_cast<size_t>(cutTo));
  return bytes;
}

TEST_F(RunTest, HighScanFromTheDebugRecordIsCheckedLikeTheFlashRecord) {
  // A record to re-produce from: the state a factory scan leaves.
  std::vector<uint8_t> good, newer, cut;
  {
    std::unique_ptr<CEntry> entry = Ready(0);
    entry->RunMp();
    good = MakeRecord(*entry, 12);
    newer = MakeRecord(*entry, 13);
    cut = MakeRecord(*entry, 12, CMpInfoManager::kHeaderBytes - 1);
  }
  ASSERT_GT(good.size(), static_cast<size_t>(CMpInfoManager::kHeaderBytes));
  struct Case {
    const char* name;
    std::vector<uint8_t>* file;
    int result, code;
    std::string trace;
  } cases[] = {
      {"a newer schema", &newer, -1, 12, kNoMedia},
      {"shorter than the header", &cut, -1, 4, kNoMedia},
      // Taken: the reserved address, the controller's parameters and the
      // erase, then the tables of the recorded collsets ("*": a prefix).
      {"a good record", &good, 0, 0, kNoMedia + "A0 A2:0:3546 " + kNoMedia +
                                         "A0 A2:0:36C8 A0 A2:1:0022 A0 A2:0:3548 A9 " + kEraseAll + "A0 A2:2:0000 *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CEntry> entry = Ready(2);
    WriteFlow(entry->GetPortIndex(), "<scan><loadmpinfo id=\"2003\" spec=\"1\"><v>0</v></loadmpinfo></scan>\n");
    tandreltest_write(station::DebugPortFolder(entry->GetPortIndex()) + "MPInfo.dat", std::string(c.file->begin(), c.file->end()));
    EXPECT_EQ(entry->RunMp(), c.result) << Errors(*entry);
    EXPECT_EQ(Code(*entry), c.code) << Errors(*entry);
    // The mode step sends no A1 (the prefix up to the erase): the boot table
    // on the flash is not needed. Formatting asks A1 later.
    const std::string trace = Compact();
    if (c.trace.back() == '*')
      EXPECT_EQ(trace.substr(0, c.trace.size() - 1), c.trace.substr(0, c.trace.size() - 1));
    else
      EXPECT_EQ(trace, c.trace);
  }
}

TEST_F(RunTest, FaultAtEachPhaseGivesItsCode) {
  struct Case {
    const char* name;
    int mode;
    uint8_t sub;  // vendor sub-opcode that fails
    int skip;     // passes of it first
    sim::FaultKind kind;
    int code;
    const char* entry;  // an error entry the run must hold
  } cases[] = {
      {"code download", 0, 0xA2, 2, sim::FaultKind::Fail, 2, "DownloadCode(CODE_MP) fail!"},
      {"controller parameters", 4, 0xA9, 0, sim::FaultKind::Fail, 2, "DownloadInitParams fail!"},
      {"erase", 3, 0xA5, 1, sim::FaultKind::Fail, 2, "EraseAllBlocks fail!"},
      {"erase status", 4, 0xB1, 2, sim::FaultKind::Fail, 2, "SendCmdB1 fail!"},
      {"factory marks", 0, 0xA6, 3, sim::FaultKind::Fail, 2, "Factory scan fail!"},
      {"drive vanishes in the erase", 4, 0xA5, 2, sim::FaultKind::Vanish, 2, "EraseAllBlocks fail!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CEntry> entry = Ready(c.mode);
    station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, c.sub, c.kind, c.skip, -1});
    EXPECT_EQ(entry->RunMp(), -1);
    EXPECT_EQ(Code(*entry), c.code) << Errors(*entry);
    EXPECT_NE(Errors(*entry).find(c.entry), std::string::npos) << Errors(*entry);
  }
}

}  // namespace

namespace {

TEST_F(RunTest, StandScanKeepsItsFirstPackageOrFailsWithoutRecovery) {
  struct Case {
    const char* name;
    bool firstPackage;  // the first processing succeeds
    uint32_t extFlag;
    int result, scans;
    bool package;
  } cases[] = {
      {"first package", true, 0, 0, 1, true},
      {"first processing fails, nothing to recover with", false, 0, -1, 1, false},
      // Page-mask recycling on, but the pre-scan's estimate is no better
      // than the package's grade (0, the best): the first package stays.
      {"recycling not worth it", true, 0x40, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char16_t fixed[] = u"TD0042";
    std::copy(std::begin(fixed), std::end(fixed), setting.SnHeader);
    setting.SnStyle = 1;  // a fixed serial number
    std::unique_ptr<CEntry> entry = Ready(1);
    WriteFlow(entry->GetPortIndex(), kPreScanFromFlow);
    entry->GetFlashSetting()->ExtFlag = c.extFlag;
    std::vector<int> tried;
    FakeSteps(&tried, [] { return 1; }, 0);
    int scans = 0;
    GetRunSteps().scanWithMode = [&scans](CEntry&) { return ++scans, 0; };
    const bool first = c.firstPackage;
    GetRunSteps().processPackage = [first](CEntry& e, int kind) {
      EXPECT_EQ(kind, 1);  // the pre-scan's result kind
      if (!first) return -1;
      e.SetDataPackage(std::make_unique<NullPackageLink>());
      return 0;
    };
    GetRunSteps().packageCapacityBin = [](CEntry&) { return 0; };
    EXPECT_EQ(entry->RunMp(), c.result) << Errors(*entry);
    EXPECT_EQ(scans, c.scans);
    EXPECT_EQ(entry->GetDataPackageLink() != nullptr, c.package);
    EXPECT_EQ(Code(*entry), 0);  // a failed stand scan has no code of its own
    EXPECT_EQ(entry->GetSerialNumber(), "TD0042");
  }
}

}  // namespace

namespace {

std::vector<std::pair<std::string, std::string>> g_shown;
int ShowMessage(const char* text, const char* caption, unsigned) {
  g_shown.emplace_back(text, caption != nullptr ? caption : "");
  return 1;
}

TEST_F(RunTest, StandScanOfAResultPerSectorStopsWithItsNotice) {
  // A pre-scan result saved with result kind 0 (per sector, a test scan).
  std::string saved;
  {
    std::unique_ptr<CEntry> entry = Ready(1);
    WriteFlow(entry->GetPortIndex(), kPreScanFromFlow);
    std::vector<int> tried;
    FakeSteps(&tried, [] { return 1; }, 0);
    GetRunSteps().scanWithMode = [](CEntry&) { return 0; };
    ASSERT_EQ(entry->RunMp(), 0) << Errors(*entry);
    saved = station::DebugPortFolder(entry->GetPortIndex()) + "PreScan.bin";
    ASSERT_EQ(entry->GetPreScan()->SaveResult(saved), 1);
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadWholeFile(saved, bytes));
  ASSERT_GT(bytes.size(), 28u);
  PutLe32(bytes.data() + 24, 0);  // the seventh field: the result kind
  tandreltest_write(saved, std::string(bytes.begin(), bytes.end()));

  std::unique_ptr<CEntry> entry = Ready(1);
  InitializeRuncore(portCount, &setting, &flashList, ShowMessage, nullptr, 1);
  WriteFlow(entry->GetPortIndex(),
            "<prescan descript=\"PreScan\" run=\"1\"><loadprescan id=\"2000\" spec=\"1\"><v>0</v></loadprescan>"
            "</prescan>\n<scan descript=\"Scan\" run=\"1\"></scan>\n");
  std::vector<int> tried;
  FakeSteps(&tried, [] { return 1; }, 0);
  int packages = 0;
  GetRunSteps().scanWithMode = [](CEntry&) { return 0; };
  GetRunSteps().processPackage = [&packages](CEntry&, int) { return ++packages, 0; };
  g_shown.clear();
  EXPECT_EQ(entry->RunMp(), -1) << Errors(*entry);
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].first, "扇区数据扫描完成, 测试用, 量产不再继续!");
  EXPECT_EQ(g_shown[0].second, "扫描完成");
  EXPECT_EQ(packages, 0);
  EXPECT_TRUE(tried.empty());
}

}  // namespace


namespace {

TEST_F(RunTest, HighScanAfterAPowerCycleReproducesTheCapacity) {
  std::unique_ptr<CEntry> entry = Ready(0);
  ASSERT_EQ(entry->RunMp(), 0) << Errors(*entry);
  const uint32_t capacity = entry->GetCapacity();
  ASSERT_GT(capacity, 0u);
  entry.reset();
  std::string why;
  ASSERT_TRUE(station->PowerCycle(0, &why)) << why;
  // The record and tables come back from the flash: a re-production.
  setting.ScanLevel = 2;
  entry = OpenEntry(0);
  ASSERT_EQ(entry->Identify(), 1);
  entry->SetErrorEx(std::make_shared<CErrorEx>());
  station->ClearTrace();
  ASSERT_EQ(entry->RunMp(), 0) << Errors(*entry);
  EXPECT_EQ(entry->GetCapacity(), capacity);
  EXPECT_EQ(Compact().substr(0, kNoMedia.size() + 3), kNoMedia + "A1 ");  // the record read from the flash
}

TEST_F(RunTest, SsdGradeWantsFullMasksALowEccLimitAndFewBadColumnsPerPlane) {
  std::unique_ptr<CEntry> entry = Ready(0);
  ASSERT_EQ(entry->RunMp(), 0) << Errors(*entry);
  CCollsetManager* manager = entry->GetDataPackage()->GetCollsetManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_GT(manager->GetCollsetCount(), 0);
  CCollset* first = manager->GetCollset(0);
  BadColumnSet& columns = entry->GetPreScan()->GetBadColumnAnalyzer()->GetPlaneLists();
  ASSERT_FALSE(columns.empty());
  ASSERT_TRUE(columns[0]);
  const std::string ui = station::FolderPath(station::Folder::Config) + "UIConfig.ini";
  std::filesystem::remove(ui);
  EXPECT_EQ(entry->CheckSsd(), 0);  // not asked for
  const std::string asked = "[Config]\r\nCheckSSD=1\r\n";
  struct Case {
    std::string name, ini;
    int planeColumns;  // bad columns given to plane 0
    bool pageLeftOut, smallerBin;
    int ssd;
  } cases[] = {
      {"asked for", asked, 0, false, false, 1},
      {"ECC limit above EccByte", asked + "[SSD]\r\nEccByte=" + std::to_string(first->GetEcc() - 1) + "\r\n", 0,
       false, false, 0},
      {"bad columns at the limit", asked + "[SSD]\r\nBadColumnCount=3\r\n", 3, false, false, 1},
      {"bad columns above it", asked + "[SSD]\r\nBadColumnCount=2\r\n", 3, false, false, 0},
      {"a page left out", asked, 0, true, false, 0},
      {"a worse grade than the flash's size", asked, 0, false, true, 0},
  };
  const std::vector<int> ownColumns = columns[0]->m_columns;
  UserSetting* user = entry->GetUserSetting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tandreltest_write(ui, c.ini);
    columns[0]->m_columns = ownColumns;
    for (int i = 0; i < c.planeColumns; ++i) columns[0]->m_columns.push_back(100 + i);
    if (c.pageLeftOut) first->GetPageMask()[0] &= 0xFE;
    if (c.smallerBin) {
      user->Bins[0].Capacity = entry->GetDefaultCapacity();  // the real capacity is below it
      user->Bins[1].Capacity = 1;
    }
    EXPECT_EQ(entry->CheckSsd(), c.ssd);
    first->GetPageMask()[0] |= 0x01;
    user->Bins[0].Capacity = user->Bins[1].Capacity = 0;
  }
  std::filesystem::remove(ui);
}

}  // namespace
