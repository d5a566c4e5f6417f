/*
 * Runs the column analyzers against a simulated drive whose stuck, flaky and weak spots are given
 * as text keys, and compares the findings with those keys. A test calls Start first, which builds
 * the drive and fills the sample blocks, plane bitmap and plane count that the analyzers work
 * with. In flat lists a bit column of plane 1 has 8 * geo.pageBytes added, while plane records
 * hold it without that offset. The station's trace shows which commands were sent, and the files
 * under debug/01 show what was logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/FastBadColumnAnalyzer.h"
#include "engine/support/ProcessObjects.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/Archive.h"
#include "engine/tests/support/ScanFixture.h"

namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

class StandTest : public ScanDriveTest {
 protected:
  // Build comes first because the plane count and the mask size are read from the flash
  // afterwards. ScanBlockCount = 2 matches the two sample blocks per plane added at the end: with
  // two planes, samples becomes 0, 2, 1, 3.
  void Start(const std::string& keys, int chips = 1, int pages = 16) {
    ScanGeometry g;
    g.chips = chips;
    g.pages = pages;
    Build(g, "chipY 2016", keys);
    entry->GetUserSetting()->EraseBeforeWrite = 1;
    UserSetting& us = *entry->GetUserSetting();
    us.ScanBlockCount = 2;
    us.BadColPercent = 5;  // the settings' defaults
    us.PageBadColDiffPercent = 10;
    us.TickBadColPercent = 10;
    entry->SetReservedRam(0x2000);
    entry->OpenLogs();
    planes = flash->m_totalPlanes;
    // Set bits enable planes, so 0xFF bytes switch them all on; PercentSearchEdges passes zeros to
    // turn its plane off.
    bitmap.assign(static_cast<size_t>(flash->m_planeMaskBytes), 0xFF);
    // Plane-major samples: plane p (interleaved) takes blocks p and p + planes.
    for (int p = 0; p < planes; ++p) samples.insert(samples.end(), {p, p + planes});
  }
  // Puts one full page mask per plane back to back, in plane order. The fast analysis clears bits
  // in this buffer, so a second run needs a fresh one.
  std::vector<uint8_t> Masks() {
    std::vector<uint8_t> masks;
    for (int p = 0; p < planes; ++p) {
      const auto m = AllPages();
      masks.insert(masks.end(), m.begin(), m.end());
    }
    return masks;
  }
  int planes = 0;
  std::vector<uint8_t> bitmap;
  std::vector<int> samples;
};

}  // namespace

TEST_F(StandTest, BitInfoCountsStuckAndFlakyColumnsOfTheirPlane) {
  Start("stuckcolumns=0:100:1,0:2000:0\nflakycolumns=0:3000:50\n");
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  const int pageBits = 8 * geo.pageBytes;
  // The 9s stand for leftovers: the later check for exactly three nonzero columns holds only if
  // GetBitInfo clears the array first.
  std::vector<uint16_t> counts(static_cast<size_t>(planes * pageBits), 9);
  std::vector<int> good;
  const auto masks = Masks();
  ASSERT_EQ(analyzer.GetBitInfo(counts.data(), masks.data(), good, 0), 0) << run->GetErrorList() << Joined(SimLog());
  // Two blocks of 16 pages, read after writing each of the two patterns.
  EXPECT_EQ(good, (std::vector<int>{64, 64}));
  // A stuck bit differs from exactly one of the two patterns on every page.
  EXPECT_EQ(counts[100], 32);
  EXPECT_EQ(counts[2000], 32);
  EXPECT_GT(counts[3000], 10);
  EXPECT_LT(counts[3000], 54);
  const long noisy = std::count_if(counts.begin(), counts.end(), [](uint16_t c) { return c != 0; });
  EXPECT_EQ(noisy, 3);  // nothing on plane 1, nothing else on plane 0
  ASSERT_EQ(analyzer.GetHistograms().size(), 2u);
  // Entry n holds the number of columns that fail at n % or more. The two stuck columns reach
  // exactly 32 * 100 / 64 = 50 and count; the flaky one joins them from 32 failures on, hence 3 or
  // 2.
  EXPECT_EQ(analyzer.GetHistograms()[0][50], counts[3000] * 100 / 64 >= 50 ? 3 : 2);
  EXPECT_EQ(analyzer.GetHistograms()[1][1], 0);
  const std::string info = home.Read("debug/01/BadColumnInfo.txt");
  EXPECT_NE(info.find("BadColumnInfo With Plane0 (64 good pages):"), std::string::npos);
  EXPECT_NE(info.find("0032(50%)"), std::string::npos);

  // Source columns count as twice the good pages.
  const std::vector<int> source{100, pageBits + 7};
  analyzer.SetColumnSource(&source);
  analyzer.ForceSourceColumns(counts.data(), good);
  // Twice 64 gives 128, above the 64 that a measured column can reach, so the forced columns stand
  // out from the measured ones. The entry at pageBits + 7 is bit 7 of plane 1.
  EXPECT_EQ(counts[100], 128);
  EXPECT_EQ(counts[static_cast<size_t>(pageBits + 7)], 128);
}

TEST_F(StandTest, ControllerColumnsAreReadOnceFound) {
  Start("knowncolumns=5,100\n", 2);
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  ASSERT_EQ(analyzer.ReadControllerColumns(), 0) << run->GetErrorList() << Joined(SimLog());
  // These are byte columns: the second pair is shifted by geo.pageBytes, not by eight times that.
  EXPECT_EQ(analyzer.GetControllerColumns(), (std::vector<int>{5, 100, geo.pageBytes + 5, geo.pageBytes + 100}));
  station->ClearTrace();
  ASSERT_EQ(analyzer.ReadControllerColumns(), 0);
  EXPECT_TRUE(station->Trace().empty());

  // A controller that knows no column is asked again next time.
  Start("");
  CBadColumnAnalyzer clean(entry.get(), samples, bitmap.data());
  ASSERT_EQ(clean.ReadControllerColumns(), 0);
  station->ClearTrace();
  ASSERT_EQ(clean.ReadControllerColumns(), 0);
  // The trace was emptied before the second call, so the single 0xB7 command belongs to that call
  // and shows that an empty answer is not kept.
  int b7 = 0;
  for (const auto& r : station->Trace()) b7 += r.cdb[15] == 0xB7;
  EXPECT_EQ(b7, 1);
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xB7, sim::FaultKind::Fail, 0, -1});
  // A failed command gives -1, which keeps it apart from the 0 of a controller that knows no
  // columns.
  EXPECT_EQ(clean.ReadControllerColumns(), -1);
}

TEST_F(StandTest, ColumnListRecordsAndTheirArchive) {
  Start("");
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  const int pageBits = 8 * geo.pageBytes;
  const std::vector<int> columns{10, 20, 4000, pageBits + 30};
  // The flat list is split by plane: the last entry lies 30 past the end of plane 0 and becomes
  // column 30 of plane 1. CollectAllColumns adds the offset back, so it returns the input list.
  ASSERT_EQ(analyzer.BuildFromColumnList(columns), 0);
  ASSERT_EQ(analyzer.GetPlaneLists().size(), 2u);
  EXPECT_EQ(analyzer.GetPlaneLists()[0]->m_columns, (std::vector<int>{10, 20, 4000}));
  EXPECT_EQ(analyzer.GetPlaneLists()[1]->m_columns, std::vector<int>{30});
  EXPECT_GT(analyzer.GetPlaneLists()[0]->m_nEccWord & 0xFF, 0);
  std::vector<int> all;
  EXPECT_EQ(analyzer.CollectAllColumns(all), 4);
  EXPECT_EQ(all, columns);

  std::vector<uint8_t> bytes;
  CArchive store(bytes, CArchive::store);
  ASSERT_EQ(analyzer.Serialize(store, 1), 1);
  CBadColumnAnalyzer loaded(entry.get());
  CArchive load(bytes.data(), bytes.size());
  ASSERT_EQ(loaded.Serialize(load, 1), 1);
  ASSERT_TRUE(load.Good());
  EXPECT_EQ(loaded.IsTicked(), 1);
  EXPECT_EQ(loaded.GetSectorMode(), analyzer.GetSectorMode());
  const CBadColumnList& shape = loaded.GetPlaneLists()[0]->m_shapes[0];
  EXPECT_EQ(shape.m_columns, (std::vector<int>{10, 20, 4000}));  // rebuilt from the plane's columns
  EXPECT_TRUE(shape.m_candidates.empty());
  // The frames' column lists are not archived either. A sum of 3 fits the three columns of the
  // plane being spread over the frames again, without loss or double entry.
  int inFrames = 0;
  for (const auto& f : shape.m_frames) inFrames += static_cast<int>(f.m_columns.size());
  EXPECT_EQ(inFrames, 3);

  // A frame whose bits end past the int range (start and length come from
  // the file) loads without an overflow (shown under the sanitizer build).
  {
    CBadColumnAnalyzer far(entry.get(), samples, bitmap.data());
    ASSERT_EQ(far.BuildFromColumnList(columns), 0);
    CBadColumnFrame& f = far.GetPlaneLists()[0]->m_shapes[0].m_frames[0];
    // Start plus length comes to INT_MAX + 56, so an end computed in int would overflow. The
    // listed columns lie far below this start, and the frame therefore ends up with none.
    f.m_nStart = INT_MAX - 8;
    f.m_nLength = 64;
    std::vector<uint8_t> farBytes;
    CArchive farStore(farBytes, CArchive::store);
    ASSERT_EQ(far.Serialize(farStore, 1), 1);
    CBadColumnAnalyzer farLoaded(entry.get());
    CArchive farLoad(farBytes.data(), farBytes.size());
    ASSERT_EQ(farLoaded.Serialize(farLoad, 1), 1);
    EXPECT_TRUE(farLoaded.GetPlaneLists()[0]->m_shapes[0].m_frames[0].m_columns.empty());
  }

  // A truncated archive fails to load.
  CBadColumnAnalyzer cut(entry.get());
  CArchive shortLoad(bytes.data(), bytes.size() - 3);
  EXPECT_EQ(cut.Serialize(shortLoad, 1), 0);

  // Moves the samples of plane 1 by two blocks of that plane. Blocks are interleaved, so with two
  // planes the numbers grow by 2 * 2 = 4: 1 and 3 become 5 and 7, while plane 0 keeps 0 and 2.
  analyzer.ShiftSampleBlocks(1, 2);
  EXPECT_EQ(analyzer.GetSampleBlocks(), (std::vector<int>{0, 2, 1 + 4, 3 + 4}));
}

TEST_F(StandTest, StandAnalysisListsEveryStuckColumnAndScansClean) {
  Start("stuckcolumns=0:100:1,0:2000:0,1:500:1\n");
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  preScan->analyzer = &analyzer;  // the scans' group records point into its tables
  auto masks = Masks();
  const int total = analyzer.StandAnalyze(masks.data(), 0, nullptr);
  ASSERT_GT(total, 0) << run->GetErrorList() << Joined(SimLog());
  const BadColumnSet& set = analyzer.GetPlaneLists();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0]->m_columns, (std::vector<int>{100, 2000}));
  EXPECT_EQ(set[1]->m_columns, std::vector<int>{500});
  for (const auto& plane : set) EXPECT_GT(plane->m_nEccWord & 0xFF, 0);
  // With its columns listed the sample blocks read clean: every sector counts.
  const int sectors = 2 * geo.pages * geo.sectors;
  // The larger of the two capacities is the plane's figure, and the analysis returns the sum of
  // these figures over both planes. The full sector count is reached because the stuck columns are
  // no longer read as errors.
  EXPECT_EQ(std::max(set[0]->m_nCapacity512, set[0]->m_nCapacity1K), sectors);
  EXPECT_EQ(total, std::max(set[0]->m_nCapacity512, set[0]->m_nCapacity1K) +
                       std::max(set[1]->m_nCapacity512, set[1]->m_nCapacity1K));
  EXPECT_FALSE(home.Read("debug/01/scan_result_ecc_Normal_plane0_" +
                         [&] {
                           char w[8];
                           // The file name carries the ECC word as four hex digits. The mask
                           // limits the text to four characters and the terminator, which fit into
                           // w.
                           std::snprintf(w, sizeof w, "%04x", set[0]->m_nEccWord & 0xFFFF);
                           return std::string(w);
                         }() +
                         ".bin")
                   .empty());
}

TEST_F(StandTest, PercentSearchEdges) {
  Start("stuckcolumns=0:100:1\n");
  const int pageBits = 8 * geo.pageBytes;
  std::vector<uint16_t> counts(static_cast<size_t>(pageBits), 0);
  counts[100] = 32;
  counts[101] = 1;  // below the threshold of BadColPercent (5 % of 64)
  entry->GetUserSetting()->BadColPercent = 5;

  // A disabled plane: a record without columns, capacity 0, no scan.
  std::vector<uint8_t> none(bitmap.size(), 0);
  CBadColumnAnalyzer off(entry.get(), samples, none.data());
  station->ClearTrace();
  // The record is added even for a disabled plane, so the position in the list still matches the
  // plane number.
  EXPECT_EQ(off.ChooseBestPercent(0, counts.data(), 8, 0, 64), 0);
  ASSERT_EQ(off.GetPlaneLists().size(), 1u);
  EXPECT_TRUE(off.GetPlaneLists()[0]->m_columns.empty());
  EXPECT_TRUE(A8Blocks().empty());

  // Every bit of the page failing at 99 % and above: no bad columns either.
  std::vector<uint16_t> all(static_cast<size_t>(pageBits), 127);
  CBadColumnAnalyzer flooded(entry.get(), samples, bitmap.data());
  // 127 of 128 pages is 99.2 %. With the whole page above that mark, the result is the same as for
  // a disabled plane: an empty record and capacity 0.
  EXPECT_EQ(flooded.ChooseBestPercent(0, all.data(), 8, 0, 64 * 2), 0);
  EXPECT_TRUE(flooded.GetPlaneLists()[0]->m_columns.empty());

  std::vector<int> out;
  // 5 % of 64 is 3.2, rounded down to a threshold of 3: column 100 with 32 errors passes, column
  // 101 with 1 does not.
  EXPECT_EQ(SelectColumns(counts.data(), pageBits, 3, out, nullptr), 1);
  EXPECT_EQ(out, std::vector<int>{100});
  const std::vector<int> source{7, 3, pageBits + 1};
  // A source list takes the place of the counts: column 100 is absent despite its 32 errors. The
  // entry pageBits + 1 lies outside this plane and is skipped, the rest comes out ascending, and
  // the old content of out is replaced.
  EXPECT_EQ(SelectColumns(counts.data(), pageBits, 0, out, &source), 2);
  EXPECT_EQ(out, (std::vector<int>{3, 7}));

  CBadColumnPlane record;
  record.m_shapes.resize(1);
  record.m_shapes[0].m_columns = {5, 9, 12, 30};
  std::vector<uint16_t> ranked(static_cast<size_t>(pageBits), 0);
  ranked[5] = 4, ranked[9] = 7, ranked[12] = 4, ranked[30] = 1;
  // The order matters because CBadColumnPlane::TickColumns removes from the tail: column 30 with
  // one error would go first and column 9 with seven last.
  flooded.RankCandidates(record, ranked.data());
  EXPECT_EQ(record.m_shapes[0].m_candidates, (std::vector<int>{9, 12, 5, 30}));  // equal counts: higher column first
}

TEST_F(StandTest, TableLimitGivesColumnsUpUntilItFits) {
  Start("");
  entry->SetRamBudget(700);
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  std::vector<int> columns;
  // Steps of 100 alone would hit just bits 0 and 4 of a byte; adding c % 8 makes the columns run
  // through all eight bit positions.
  for (int c = 0; c < 600; ++c) columns.push_back(c * 100 + (c % 8));
  ASSERT_EQ(analyzer.BuildFromColumnList(columns), 0);
  // No scan runs here, so the test supplies a capacity and the candidate lists from which columns
  // can be given up.
  for (auto& plane : analyzer.GetPlaneLists()) {
    plane->m_nCapacity512 = 100;
    for (auto& shape : plane->m_shapes) shape.m_candidates = shape.m_columns;
  }
  std::vector<uint8_t> table(0x2F00);
  // A result below 1 means that the table could not be built. Checked before MergeAndLimit, it
  // proves that there is something to give up; the same buffer size is passed afterwards, so the
  // later success comes from the shorter lists.
  ASSERT_LT(analyzer.BuildColumnTable(table.data(), 0x2F00, 1, nullptr, nullptr, -1, -1), 1);
  analyzer.MergeAndLimit();
  EXPECT_GT(analyzer.BuildColumnTable(table.data(), 0x2F00, 1, nullptr, nullptr, -1, -1), 0);
  EXPECT_GT(analyzer.BuildColumnTable(table.data(), 0x2F00, 0, nullptr, nullptr, -1, -1), 0);
  const size_t left = analyzer.GetPlaneLists()[0]->m_columns.size();
  EXPECT_LT(left, 600u);
  EXPECT_GT(left, 0u);
  EXPECT_FALSE(home.Read("debug/01/BadColumnBuffer.bin").empty());
}

TEST_F(StandTest, FastAnalysisGivesPageMasksWithoutWeakPages) {
  // 64 pages: enough counted pages that scattered weak-page bits stay below
  // the 3 % rule, so only the stuck columns become candidates.
  Start("stuckcolumns=0:100:1,1:900:0\nweakpages=3,9\nweakbits=40\n", 1, 64);
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  preScan->analyzer = &analyzer;
  CFastBadColumnAnalyzer fast(entry.get(), samples, bitmap.data(), 0);
  auto masks = Masks();
  ASSERT_EQ(fast.Analyze(masks.data(), 0), 0) << run->GetErrorList() << Joined(SimLog());
  // Pages 3 and 9 fail in every block: each plane keeps the other 62.
  const std::vector<uint8_t> expected{0xF7, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int p = 0; p < planes; ++p)
    EXPECT_EQ(std::vector<uint8_t>(masks.begin() + 8 * p, masks.begin() + 8 * p + 8), expected) << p;
  const std::string info = home.Read("debug/01/BadColumnInfo.txt");
  EXPECT_NE(info.find("Fast Bad Column detect (Normal mode)"), std::string::npos);
  // The dump holds one plane: its two sample blocks with geo.pages pages of geo.pageBytes bytes.
  EXPECT_EQ(home.Read("debug/01/xor_ori_NorMode_plane1.bin").size(), static_cast<size_t>(2 * geo.pages * geo.pageBytes));

  // A failing scan ends the analysis with -1 and leaves the semaphore free.
  station->AddFault(0, sim::FaultRule{sim::FaultRule::Match::Vendor, 0xA8, sim::FaultKind::Fail, 0, -1});
  auto again = Masks();
  EXPECT_EQ(fast.Analyze(again.data(), 0), -1);
  int taken = 0;
  while (taken < 3 && GetFastTestSemaphore().try_acquire()) ++taken;
  // There are three turns in total, so one kept by the failed run would leave two. They are
  // released again because the semaphore is shared with the other tests of the process.
  EXPECT_EQ(taken, 3);
  for (int i = 0; i < taken; ++i) GetFastTestSemaphore().release();
}

TEST_F(StandTest, FastAnalysisThreadWaitsForAFreeTurn) {
  Start("stuckcolumns=0:100:1\n");
  CBadColumnAnalyzer analyzer(entry.get(), samples, bitmap.data());
  preScan->analyzer = &analyzer;
  // Three other drives hold every turn of the raw reads.
  for (int i = 0; i < 3; ++i) GetFastTestSemaphore().acquire();
  auto masks = Masks();
  // The value 99 marks a run that has not finished, as Analyze gives 0 or -1 in these tests. It is
  // atomic because this thread reads it while the worker may write.
  std::atomic<int> result{99};
  // The worker takes samples, bitmap and masks by reference, so these have to stay alive and
  // unchanged until the join.
  std::thread worker([&] {
    CFastBadColumnAnalyzer fast(entry.get(), samples, bitmap.data(), 0);
    result = fast.Analyze(masks.data(), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(A8Blocks().empty());  // not one raw read without a turn
  EXPECT_EQ(result.load(), 99);
  // One returned turn is enough to let the worker run. The other two are released after the join,
  // so with the worker's own turn three have to be free at the end.
  GetFastTestSemaphore().release();
  worker.join();
  EXPECT_EQ(result.load(), 0) << run->GetErrorList();
  EXPECT_FALSE(A8Blocks().empty());
  GetFastTestSemaphore().release(2);
  int taken = 0;
  while (taken < 3 && GetFastTestSemaphore().try_acquire()) ++taken;
  EXPECT_EQ(taken, 3);  // the analysis gave its turn back
  GetFastTestSemaphore().release(taken);
}
