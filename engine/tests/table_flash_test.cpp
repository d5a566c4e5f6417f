// System tables built by the engine's table objects, programmed into a
// simulated drive (A7), read back unit by unit (A6) and walked by the
// controller from the boot page to the production record (AA) through
// CTableReader; and what each injected fault looks like to the engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/Device.h"
#include "engine/device/IcControl.h"
#include "engine/entry/Entry.h"
#include "engine/record/TableReader.h"
#include "engine/tests/support/SimStationFixture.h"
#include "engine/tests/support/StationHome.h"
#include "engine/tests/support/TablesOnFlash.h"
#include "platform/faultbook/ErrorEx.h"
#include "sim/Faults.h"

namespace {

using tabletest::TablesOnFlash;

constexpr char kStation[] =
    "[hub usb1]\nports=4\n[hub 1-1]\nports=4\n[drive a]\nusb=1-1.1\nflashid=98DE98927672\ncodecheck=0\n";

std::vector<uint8_t> Record(size_t size) {
  std::vector<uint8_t> r(size);
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i * 13 + 7);
  return r;
}

class TablesOnFlashTest : public SimStationTest {
 protected:
  void SetUp() override {
    UseStation(kStation);
    entry = std::make_unique<CEntry>();
    entry->GetDevice()->SetSleeper(&sleeper);
    ASSERT_EQ(entry->GetDevice()->OpenByPath(PathOf(0).c_str()), 1);
    entry->SetIcControl(std::make_unique<CIcControl>(entry->GetDevice(), 0));
    entry->SetErrorEx(run);
    ASSERT_TRUE(tables.Build(record)) << tables.site.errors.size();
  }
  void TearDown() override {
    entry.reset();
    SimStationTest::TearDown();
  }
  CIcControl& Ic() { return *entry->GetIcControl(); }
  void AddFault(const std::string& text) {
    sim::FaultRule rule;
    std::string error;
    ASSERT_TRUE(sim::ParseFaultRule(text, &rule, &error)) << error;
    station->AddFault(0, rule);
  }
  // Reads the record: "" when read, else the run's error list ("?" when
  // the read failed without an error entry).
  std::string ReadRecord(std::vector<uint8_t>* data = nullptr) {
    CTableReader reader(entry.get());
    const int read = reader.ReadMpInfo();
    if (data != nullptr) reader.GetData(*data);
    return read == 1 ? "" : run->GetErrorCount() == 0 ? "?" : run->GetErrorList();
  }
  uint8_t BootFlag() {
    std::vector<uint8_t> info(2048);
    EXPECT_EQ(Ic().SendCmdA1(1, 0, 0, info.data(), 2048), 1);
    return info[144];
  }
  uint32_t RecordPage(int i) const { return static_cast<uint32_t>(tables.mpInfo->GetPageAddress(i)); }

  StationHome home;
  std::shared_ptr<CErrorEx> run = std::make_shared<CErrorEx>();
  std::unique_ptr<CEntry> entry;
  std::vector<uint8_t> record = Record(1500);
  TablesOnFlash tables;
};

}  // namespace

TEST_F(TablesOnFlashTest, ProgrammedTablesVerifyAndTheRecordReadsBack) {
  EXPECT_EQ(BootFlag(), 0);
  EXPECT_NE(ReadRecord(), "");  // a blank flash has no record
  EXPECT_NE(run->GetErrorList().find("SendCmdAA fail"), std::string::npos);

  ASSERT_TRUE(tables.Program(Ic()));
  EXPECT_EQ(BootFlag(), 1);
  EXPECT_EQ(tabletest::VerifyUnits(Ic(), *tables.badColumn), "");
  EXPECT_EQ(tabletest::VerifyUnits(Ic(), *tables.mpInfo), "");

  ASSERT_GT(tables.mpInfo->GetPageCount(), 2);  // a walk over several pages
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadRecord(&data), "");
  ASSERT_EQ(static_cast<int>(data.size()), tables.mpInfo->GetDataCapacity());
  EXPECT_TRUE(std::equal(record.begin(), record.end(), data.begin()));
  for (size_t i = record.size(); i < data.size(); ++i) ASSERT_EQ(data[i], 0) << i;

  // One AA for the first page, then one per linked page.
  int reads = 0;
  for (const auto& r : station->Trace()) reads += r.cdb.size() == 16 && r.cdb[15] == 0xAA && r.cdb[1] == 255;
  EXPECT_EQ(reads, tables.mpInfo->GetPageCount() - 1);
}

TEST_F(TablesOnFlashTest, PagesProgrammedTwiceAndErasedBlocks) {
  ASSERT_TRUE(tables.Program(Ic()));
  // The same image again keeps the page; another image corrupts it.
  int length = 0;
  const uint8_t* image = tables.mpInfo->GetPageImage(1, &length);
  std::vector<uint8_t> copy(image, image + length);
  ASSERT_EQ(Ic().SendCmdA7(RecordPage(1), 0, 2, 0, 0, copy.data(), length), 1);
  EXPECT_EQ(tabletest::VerifyUnits(Ic(), *tables.mpInfo), "");
  copy[40] ^= 0x10;
  ASSERT_EQ(Ic().SendCmdA7(RecordPage(1), 0, 2, 0, 0, copy.data(), length), 1);
  EXPECT_EQ(tabletest::VerifyUnits(Ic(), *tables.mpInfo), "data at page " + std::to_string(RecordPage(1)));

  // An erase of the boot page's block takes the tables with it.
  uint8_t list[256] = {};
  list[1] = static_cast<uint8_t>(TablesOnFlash::kBootPage / 64);
  ASSERT_EQ(Ic().SendCmdA5(1, 1, list, sizeof list), 1);
  ASSERT_EQ(Ic().GetLastStatus(), 0);
  EXPECT_EQ(BootFlag(), 0);
  EXPECT_NE(ReadRecord().find("SendCmdAA fail"), std::string::npos);

  // Malformed images are refused, not kept.
  std::vector<uint8_t> odd(700, 0);
  EXPECT_EQ(Ic().SendCmdA7(RecordPage(0) + 10, 0, 2, 0, 0, odd.data(), 700), 1);
  EXPECT_NE(Ic().GetLastStatus(), 0);
}

TEST_F(TablesOnFlashTest, InjectedFaultsReachTheVerifyAndTheReader) {
  ASSERT_TRUE(tables.Program(Ic()));
  const std::string page1 = std::to_string(RecordPage(1));
  struct Case {
    std::string fault;
    std::string verify;  // what the verify of the record's units reports
    std::string read;    // text in the reader's errors; "" when it reads
  } cases[] = {
      {"vendor:A6@" + page1 + ":flip:1", "data at page " + page1, ""},
      {"vendor:A6:ecc=01:1", "ecc at page " + std::to_string(RecordPage(0)), ""},
      {"vendor:A6:link=1000180:1", "spare at page " + std::to_string(RecordPage(0)), ""},
      {"vendor:A6:fail", "command at page " + std::to_string(RecordPage(0)), ""},
      {"vendor:AA:ecc=01:1", "", "Read mpinfo ecc error"},
      {"vendor:AA@" + page1 + ":link=2000000:1", "", "Wrong spare data"},
      {"vendor:AA@" + page1 + ":cycle:1", "", "is linked twice"},
      {"vendor:AA:fail", "", "SendCmdAA fail"},
      {"vendor:AA@" + page1 + ":length=3ff9:1", "", "?"},  // past the data area: refused without a message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    station->WithDrive(0, [](sim::SimDrive& d) { d.faults.clear(); });
    run = std::make_shared<CErrorEx>();
    entry->SetErrorEx(run);
    AddFault(c.fault);
    if (c.fault.find(":A6") != std::string::npos) {
      EXPECT_EQ(tabletest::VerifyUnits(Ic(), *tables.mpInfo), c.verify);
    } else {
      const std::string errors = ReadRecord();
      ASSERT_NE(errors, "");
      EXPECT_NE(errors.find(c.read), std::string::npos) << errors;
    }
  }

  // A flipped byte in a read-back arrives in the record's data.
  station->WithDrive(0, [](sim::SimDrive& d) { d.faults.clear(); });
  AddFault("vendor:AA@" + page1 + ":flip:1");
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadRecord(&data), "");
  const size_t at = 3 * 128;  // page 0 holds three data units
  EXPECT_EQ(data[at], record[at] ^ 1);

  // A valid length up to the whole data area is taken as it is.
  station->WithDrive(0, [](sim::SimDrive& d) { d.faults.clear(); });
  AddFault("vendor:AA@" + page1 + ":length=3ff8:1");
  ASSERT_EQ(ReadRecord(&data), "");
  EXPECT_EQ(data.size(), static_cast<size_t>(tables.mpInfo->GetDataCapacity()) - at + 0x3FF8);
}

TEST_F(TablesOnFlashTest, AChainLongerThanAnyRecordIsCutOff) {
  ASSERT_TRUE(tables.Program(Ic()));
  // Pages from block 30 on, one data unit each, every one linking to the
  // next; the record's last page is made to link into them.
  constexpr uint32_t kChain = 30 * 64;
  for (uint32_t i = 0; i < static_cast<uint32_t>(CTableReader::kMaxPages) + 8; ++i) {
    uint8_t image[512] = {};
    image[3] = 0x80;
    const uint32_t next = kChain + i + 1;
    image[9] = static_cast<uint8_t>(next >> 16);
    image[10] = static_cast<uint8_t>(next >> 8);
    image[11] = static_cast<uint8_t>(next);
    ASSERT_EQ(Ic().SendCmdA7(kChain + i, 0, 2, 0, 0, image, 512), 1);
    ASSERT_EQ(Ic().GetLastStatus(), 0);
  }
  const uint32_t last = RecordPage(tables.mpInfo->GetPageCount() - 1);
  char link[16];
  std::snprintf(link, sizeof link, "%x", kChain);
  AddFault("vendor:AA@" + std::to_string(last) + ":link=" + link);
  const std::string errors = ReadRecord();
  EXPECT_NE(errors.find("more than 1024 pages"), std::string::npos) << errors;
}
