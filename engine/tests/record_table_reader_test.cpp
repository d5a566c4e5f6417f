/*
 * Runs the table reader against pages held in a map instead of a drive. The fake page source
 * answers with a page's bytes plus a trailer of ECC state, valid length and link, and it logs the
 * reads so that tests can check the path taken. Covered are joining linked pages, refusing bad
 * trailers and loops, the page limit, and the real capacity that is looked up when ShowFixedCap is
 * set.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/record/TableReader.h"
#include "engine/variant/Variant.h"
#include "platform/faultbook/ErrorEx.h"
#include "tests/support/TempFolder.h"

namespace {

// The tests fill this by position as data, link, ecc, valid, so the order of the members must
// stay.
struct Page {
  std::vector<uint8_t> data;
  uint32_t link = CTableReader::kEndLink;
  uint8_t ecc = 0;
  int valid = -1;  // -1: the data's length
};

// The controller's table walker: pages by (source, page), every read recorded.
struct FakeWalker {
  std::map<std::pair<int, uint32_t>, Page> pages;
  std::vector<std::pair<int, uint32_t>> reads;
  // Counted from 0. The default of -1 matches no read.
  int failAt = -1;  // the read that fails as a command

  // The returned function keeps a pointer to this walker, so the walker must outlive the reader.
  // Assigning a fresh FakeWalker to the same object is fine, as its address stays.
  CTableReader::PageSource Source() {
    return [this](uint8_t source, uint32_t page, uint8_t* reply) {
      // Logged before the failure checks, so failed reads count too.
      reads.emplace_back(source, page);
      if (static_cast<int>(reads.size()) - 1 == failAt) return 0;
      const auto it = pages.find({source, page});
      if (it == pages.end()) return 0;
      const Page& p = it->second;
      std::copy(p.data.begin(), p.data.end(), reply);
      const int valid = p.valid < 0 ? static_cast<int>(p.data.size()) : p.valid;
      // The trailer follows the 0x3FF8 data bytes: ECC state at 0x3FF8, then valid length and
      // link, both high byte first.
      reply[0x3FF8] = p.ecc;
      reply[0x3FFA] = static_cast<uint8_t>(valid >> 8);
      reply[0x3FFB] = static_cast<uint8_t>(valid);
      for (int i = 0; i < 4; ++i) reply[0x3FFC + i] = static_cast<uint8_t>(p.link >> (24 - 8 * i));
      return 1;
    };
  }
};

// Grows the vector with zeros when the word would end past it.
void PutBe32(std::vector<uint8_t>& at, size_t offset, uint32_t v) {
  if (at.size() < offset + 4) at.resize(offset + 4);
  for (int i = 0; i < 4; ++i) at[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class TableReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    entry.SetErrorEx(errors);
    // Port index 1 is what puts the dump into the folder debug/02.
    entry.SetPortIndex(1);
  }
  std::string Messages() const { return errors->GetErrorList(); }

  tandreltest::StationHome home;
  std::shared_ptr<CErrorEx> errors = std::make_shared<CErrorEx>();
  CEntry entry{nullptr, nullptr};
  FakeWalker walker;
};

TEST_F(TableReadBack, FollowsTheLinksAndKeepsTheValidBytes) {
  walker.pages[{44, 0}] = {std::vector<uint8_t>(0x3FF8, 0x11), 0x000200};
  walker.pages[{255, 0x200}] = {std::vector<uint8_t>(100, 0x22), 0x000140};
  walker.pages[{255, 0x140}] = {{1, 2, 3}, CTableReader::kEndLink};
  CTableReader reader(&entry, walker.Source());
  ASSERT_EQ(reader.ReadMpInfo(), 1) << Messages();
  std::vector<uint8_t> data;
  // Only the valid bytes are joined: 16376 + 100 + 3 = 16479, so the second page's data starts
  // right at index 0x3FF8.
  ASSERT_EQ(reader.GetData(data), 0x3FF8 + 100 + 3);
  EXPECT_EQ(data[0x3FF7], 0x11);
  EXPECT_EQ(data[0x3FF8], 0x22);
  EXPECT_EQ((std::vector<uint8_t>(data.end() - 3, data.end())), (std::vector<uint8_t>{1, 2, 3}));
  // The first page is asked from source 44, the linked ones from source 255.
  const std::vector<std::pair<int, uint32_t>> expected = {{44, 0}, {255, 0x200}, {255, 0x140}};
  EXPECT_EQ(walker.reads, expected);  // no other table without ShowFixedCap
  if (CVariant::This().WritesDebugDumps()) {
    EXPECT_EQ(home.Read("debug/02/Read_MpInfo.bin").size(), data.size());
  } else {
    EXPECT_TRUE(home.Read("debug/02/Read_MpInfo.bin").empty());  // the variant keeps no debug folder
  }
}

TEST_F(TableReadBack, RefusesBadPagesAndWalksThatNeverEnd) {
  // The limits are hit from just outside: link 0x1000000 is the first value above 24 bits, and
  // length 0x3FF9 is one more than the data area holds. In the second case page 5 is not in the
  // map, so that read fails like a command.
  const struct {
    const char* name;
    Page first;
    std::map<uint32_t, Page> linked;
    int failAt;
    const char* message;  // null: refused without a message
  } cases[] = {
      {"command fails", {{1}}, {}, 0, "SendCmdAA fail"},
      {"next page fails", {{1}, 5}, {}, -1, "SendCmdAA fail"},
      {"ecc error", {{1}, CTableReader::kEndLink, 1}, {}, -1, "Read mpinfo ecc error"},
      {"link out of range", {{1}, 0x1000000}, {}, -1, "Wrong spare data"},
      {"length beyond the data area", {{1}, CTableReader::kEndLink, 0, 0x3FF9}, {}, -1, nullptr},
      {"length of the whole reply", {{1}, CTableReader::kEndLink, 0, 0x4000}, {}, -1, nullptr},
      {"page links to itself", {{1}, 7}, {{7, {{2}, 7}}}, -1, "linked twice"},
      {"two pages link to each other", {{1}, 7}, {{7, {{2}, 9}}, {9, {{3}, 7}}}, -1, "linked twice"},
  };
  for (const auto& c : cases) {
    // A new error list per case keeps an earlier case's message from satisfying the search below.
    errors = std::make_shared<CErrorEx>();
    entry.SetErrorEx(errors);
    walker = FakeWalker{};
    walker.failAt = c.failAt;
    walker.pages[{44, 0}] = c.first;
    for (const auto& [page, p] : c.linked) walker.pages[{255, page}] = p;
    CTableReader reader(&entry, walker.Source());
    EXPECT_EQ(reader.ReadMpInfo(), 0) << c.name;
    if (c.message == nullptr) {
      EXPECT_EQ(errors->GetErrorCount(), 0) << c.name;
    } else {
      EXPECT_NE(Messages().find(c.message), std::string::npos) << c.name << ": " << Messages();
      EXPECT_NE(Messages().find("ReadTable"), std::string::npos) << c.name;
    }
    // The longest walk here is the first page, then 7 and 9 before 7 comes up again; a higher
    // count would mean the loop was followed.
    EXPECT_LE(walker.reads.size(), 4u) << c.name;
  }

  // A chain of distinct pages longer than any record is cut off.
  walker = FakeWalker{};
  walker.pages[{44, 0}] = {{0}, 1};
  // The chain has no end link within reach of the limit, so the page count alone must stop the
  // walk.
  for (uint32_t p = 1; p <= 5000; ++p) walker.pages[{255, p}] = {{static_cast<uint8_t>(p)}, p + 1};
  CTableReader reader(&entry, walker.Source());
  EXPECT_EQ(reader.ReadMpInfo(), 0);
  EXPECT_EQ(walker.reads.size(), static_cast<size_t>(CTableReader::kMaxPages));
  std::vector<uint8_t> kept;
  // The pages hold one byte each, so the byte count equals the page count.
  EXPECT_EQ(reader.GetData(kept), CTableReader::kMaxPages);  // what was read stays
}

TEST_F(TableReadBack, ShowFixedCapReadsTheRealCapacityFromTheUsbTable) {
  // This setting makes ReadMpInfo go on to the capacity tables after the record itself.
  home.Write("config/UIConfig.ini", "[Config]\nShowFixedCap=1\n");
  walker.pages[{44, 0}] = {{9}, CTableReader::kEndLink};
  walker.pages[{0, 0}] = {{0}};
  std::vector<uint8_t> header(512, 0);
  // Words 36 and 40 of the page at source 1 hold the table's page number, and 0xFFFFFFFF marks an
  // absent copy.
  PutBe32(header, 36, 0xFFFFFFFF);  // the first copy is missing: the other one is read
  PutBe32(header, 40, 0x00012345);
  walker.pages[{1, 0}] = {header};
  std::vector<uint8_t> usb(64, 0);
  PutBe32(usb, 30, 0x100000);
  PutBe32(usb, 34, 0x20000);
  PutBe32(usb, 38, 0x800);
  PutBe32(usb, 42, 0);
  walker.pages[{255, 0x12345}] = {usb};
  CTableReader reader(&entry, walker.Source());
  ASSERT_EQ(reader.ReadMpInfo(), 1) << Messages();
  // The four words from offset 30 are summed and divided by 2048: 0x120800 >> 11 is 0x241, or 577.
  EXPECT_EQ(entry.GetRealCapacity(), (0x100000u + 0x20000u + 0x800u) >> 11);

  PutBe32(header, 40, 0xFFFFFFFF);  // no copy at all
  walker.pages[{1, 0}] = {header};
  CTableReader none(&entry, walker.Source());
  // The record can still be read, yet the failed capacity lookup makes the whole call fail.
  EXPECT_EQ(none.ReadMpInfo(), 0);

  walker.pages[{1, 0}].ecc = 1;
  EXPECT_EQ(CTableReader(&entry, walker.Source()).ReadRealCapacity(), -1);
  EXPECT_NE(Messages().find("Read Badcolumn table ecc error"), std::string::npos);
}

}  // namespace
