/*
 * Tests the conversions between order pages and program pages, and between pages and word lines.
 * SetPageOrderMap numbers the set bits of a bitmap upwards, and that number is the program page.
 * Flags and the script name in the setting are read at each call and choose between plain
 * wrapping, the map and a Lua script in bin/, so tests switch them on a live model. Mask calls
 * rewrite the caller's mask in place, while buffer calls fill a second buffer; both return a
 * count.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/flash/Flash.h"
#include "engine/tests/support/FlashFixtures.h"
#include "tests/support/TempFolder.h"

namespace {

// With a script named, this bit makes the page-order map decide instead.
constexpr uint32_t kExtFlagMapOverScript = 0x8000;
// Turns on page ordering from order page to program page only. The way back does not look at it.
constexpr uint32_t kExtFlagOrderPages = 0x80000;

FlashSetting Ordinary(int shapes = 1) {
  FlashSetting s = flashtest::SmallPageFlash(64, 64, 1, 2);
  SetFlashText(s, kFlashIdText, "ECD7");
  s.ShapeCount = static_cast<uint8_t>(shapes);
  return s;
}

// 3 pages a word line: 384 valid pages rounded to 512.
FlashSetting WordLine() {
  FlashSetting s = Ordinary();
  s.CellNum = 3;
  // 384 / 3 gives the 128 word lines that the tests below use. The masks still span all 512
  // physical pages, 64 bytes.
  s.ErasePageOfBlock = 384;
  s.ValidPageOfBlock = 384;
  s.PhysicPageOfBlock = 512;
  s.NandFlashFlag = kNandFlagWordLine | kNandFlagOrderPages;
  return s;
}

// Bit i sits in byte i / 8, lowest bit first, so pages 0, 2 and 4 give 0x15. The size is rounded
// up to whole bytes.
std::vector<uint8_t> Bitmap(int bits, const std::vector<int>& set) {
  std::vector<uint8_t> b((bits + 7) / 8, 0);
  for (int i : set) b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return b;
}
bool Bit(const std::vector<uint8_t>& b, int i) { return (b[i / 8] >> (i % 8)) & 1; }

TEST(FlashPageOrder, WithoutPageOrderFlagsPagesOnlyWrap) {
  FlashSetting s = Ordinary();
  CFlash flash(2, &s);
  const unsigned perChip = 256 * 64;
  // 16389 is page 5 of chip 1. The chip part is dropped on the way to a program page and added
  // again on the way back from the chip argument.
  EXPECT_EQ(flash.OrderPage2ProgramPage(perChip + 5, true), 5);
  EXPECT_EQ(flash.OrderPage2ProgramPage(perChip + 5, false), 5);
  EXPECT_EQ(flash.ProgramPage2OrderPage(5, 1, false), static_cast<int>(perChip + 5));
  EXPECT_EQ(flash.ProgramPage2OrderPage(5, 1, true), static_cast<int>(perChip + 5));
}

TEST(FlashPageOrder, OrderPageMap) {
  FlashSetting s = Ordinary();
  s.NandFlashFlag = kNandFlagOrderPages;
  CFlash flash(1, &s);
  // The set bits get the indexes 0, 1 and 2 in turn. Order page 4 is therefore program page 2, and
  // order page 3 has none.
  const std::vector<uint8_t> bitmap = Bitmap(256, {0, 2, 4});
  flash.SetPageOrderMap(bitmap.data());
  EXPECT_EQ(flash.GetPageMapSize(), 3);
  EXPECT_EQ(flash.GetMappedPage(4), 2);
  EXPECT_EQ(flash.GetMappedPage(3), -1);
  EXPECT_EQ(flash.FindMappedIndex(1), 2);
  EXPECT_EQ(flash.FindMappedIndex(3), -1);

  EXPECT_EQ(flash.OrderPage2ProgramPage(2, true), 1);
  EXPECT_EQ(flash.OrderPage2ProgramPage(1, true), -1);
  // The block part passes through unchanged and only the page within the block is mapped: 768 + 4
  // becomes 768 + 2.
  EXPECT_EQ(flash.OrderPage2ProgramPage(256 * 3 + 4, true), 256 * 3 + 2);
  EXPECT_EQ(flash.ProgramPage2OrderPage(2, 0, false), 4);
  EXPECT_EQ(flash.ProgramPage2OrderPage(256 + 1, 0, false), 256 + 2);
  EXPECT_EQ(flash.ProgramPage2OrderPage(3, 0, false), -1);

  // Every set bit beyond the valid pages is ignored.
  s.ValidPageOfBlock = 3;
  // The limit is applied while the map is built, so it has to be set again after the change. Bits
  // 0 and 2 stay, bit 4 is out.
  flash.SetPageOrderMap(bitmap.data());
  EXPECT_EQ(flash.GetPageMapSize(), 2);
  flash.SetPageOrderMap(nullptr);
  EXPECT_EQ(flash.GetPageMapSize(), 0);
}

TEST(FlashPageOrder, HalfStrideSkipsTheUpperHalfOfEach256) {
  FlashSetting s = Ordinary();
  s.NandFlashFlag = kNandFlagOrderPages;
  CFlash flash(1, &s);
  // With all bits set the map changes nothing, so any difference below comes from the half stride
  // alone.
  std::vector<uint8_t> all(32, 0xFF);
  flash.SetPageOrderMap(all.data());
  // Program page 200 -> 328 (one block of 256 and index 72): order page 256 + 72.
  EXPECT_EQ(flash.ProgramPage2OrderPage(200, 0, true), 328);
  EXPECT_EQ(flash.ProgramPage2OrderPage(200, 0, false), 200);
  // Pages below 128 are in the lower half already and stay where they are.
  EXPECT_EQ(flash.ProgramPage2OrderPage(127, 0, true), 127);
}

TEST(FlashPageOrder, ExtendedOrderFlagKeepsUnmappedPages) {
  FlashSetting s = Ordinary();
  s.ExtFlag = kExtFlagOrderPages;
  CFlash flash(1, &s);
  const std::vector<uint8_t> bitmap = Bitmap(256, {0, 1, 5});
  flash.SetPageOrderMap(bitmap.data());
  EXPECT_EQ(flash.OrderPage2ProgramPage(5, true), 2);
  // With NandFlashFlag the same unmapped page would give -1.
  EXPECT_EQ(flash.OrderPage2ProgramPage(256 + 3, true), 256 + 3);  // not in the map: itself
  // The other direction follows NandFlashFlag 0x0020 alone.
  EXPECT_EQ(flash.ProgramPage2OrderPage(2, 0, false), 2);
}

TEST(FlashPageOrder, OrderProgramRoundTripsOverChipsAndShapes) {
  // A fixed seed gives the same bitmaps on each run, so a failure can be repeated.
  std::mt19937 rng(77);
  for (int shapes : {1, 2}) {
    FlashSetting s = Ordinary(shapes);
    s.NandFlashFlag = kNandFlagOrderPages;
    CFlash flash(2, &s);
    std::vector<uint8_t> bitmap(32);
    for (uint8_t& b : bitmap) b = static_cast<uint8_t>(rng());
    flash.SetPageOrderMap(bitmap.data());
    // With two shapes the map covers only the 128 pages of one shape, and both shapes share those
    // bits.
    const int pages = 256, span = pages / shapes, perChip = pages * 64;
    int checked = 0;
    for (int chip = 0; chip < 2; ++chip) {
      // 7 shares no factor with 256, so the steps reach each page offset of a block sooner or
      // later while testing only a seventh of the pages.
      for (int x = chip * perChip; x < (chip + 1) * perChip; x += 7) {
        const int program = flash.OrderPage2ProgramPage(static_cast<unsigned>(x), shapes == 1);
        if (!Bit(bitmap, x % span)) {
          EXPECT_EQ(program, -1) << x;
          continue;
        }
        ASSERT_GE(program, 0) << x;
        EXPECT_LT(program, perChip);
        // The program page is relative to its chip, so the chip has to be passed back in to get
        // the full order page.
        EXPECT_EQ(flash.ProgramPage2OrderPage(static_cast<unsigned>(program), chip, false), x)
            << "shapes " << shapes << " page " << x;
        ++checked;
      }
    }
    // Guards against a loop that skips everything: about half of the 4682 pages tried should be
    // mapped.
    EXPECT_GT(checked, 1000);
  }
}

TEST(FlashWordLine, WithoutWordLineFlagNothingChanges) {
  FlashSetting s = Ordinary();
  CFlash flash(1, &s);
  std::vector<uint8_t> mask(32, 0x3C), before = mask;
  EXPECT_EQ(flash.GetWordlinePageMask(mask.data()), 256);
  EXPECT_EQ(flash.GetSlcWordlinePageMask(mask.data()), 256);
  EXPECT_EQ(flash.GetNormalPageMask(mask.data(), 10), 256);
  EXPECT_EQ(flash.GetSlcNormalPageMask(mask.data(), 10), 256);
  EXPECT_EQ(mask, before);
  std::vector<uint8_t> in(2 * 256 * 8), out(in.size(), 0xEE);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  // The page form returns the page count but leaves the output alone, so callers have to go on
  // using the input. The sector forms below do copy.
  EXPECT_EQ(flash.ConvertPageWordLineBuff(in.data(), 2, out.data()), 256);
  EXPECT_EQ(out, std::vector<uint8_t>(in.size(), 0xEE));
  // The sector forms copy (16 sectors in frames of 2: 8 values a page).
  EXPECT_EQ(flash.ConvertSectorWordLineBuff(in.data(), 2, 2, out.data()), 256);
  EXPECT_EQ(out, in);
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(flash.ConvertSlcSectorWordLineBuff(in.data(), 2, 2, out.data()), 256);
  EXPECT_EQ(out, in);
  // The last argument is the room in the output. 2 x 256 x 8 = 4096 values do not fit in 100.
  EXPECT_EQ(flash.ConvertSectorWordLineBuff(in.data(), 2, 2, out.data(), 100), -1);  // too small
}

TEST(FlashWordLine, BuiltInPageAndWordLineMasks) {
  FlashSetting s = WordLine();
  CFlash flash(1, &s);
  // A null mask is allowed here and only asks for the number of word lines, 384 / 3.
  EXPECT_EQ(flash.GetWordlinePageMask(nullptr), 128);

  // Every valid page but page 4: word line 1 (pages 3-5) goes as a whole.
  std::vector<int> pages;
  for (int p = 0; p < 384; ++p)
    if (p != 4) pages.push_back(p);
  std::vector<uint8_t> mask = Bitmap(512, pages);
  // The mask now holds word lines in place of pages. A bit is set only when all three pages of the
  // line were, so bit 1 is missing.
  EXPECT_EQ(flash.GetWordlinePageMask(mask.data()), 128);
  for (int w = 0; w < 512; ++w) EXPECT_EQ(Bit(mask, w), w < 128 && w != 1) << w;
  // The way back sets whole lines, so pages 3 and 5 stay lost along with page 4.
  flash.GetNormalPageMask(mask.data(), 128);
  for (int p = 0; p < 512; ++p) EXPECT_EQ(Bit(mask, p), p < 384 && (p < 3 || p > 5)) << p;

  // A word-line mask survives the way to pages and back.
  std::mt19937 rng(5);
  std::vector<int> lines;
  for (int w = 0; w < 128; ++w)
    if (rng() % 3) lines.push_back(w);
  const std::vector<uint8_t> original = Bitmap(512, lines);
  std::vector<uint8_t> work = original;
  flash.GetNormalPageMask(work.data(), 128);
  EXPECT_EQ(flash.CountPageMaskBits(work.data()), 3 * static_cast<int>(lines.size()));
  flash.GetWordlinePageMask(work.data());
  EXPECT_EQ(work, original);
}

TEST(FlashWordLine, BuiltInSlcMasksFollowTheMap) {
  FlashSetting s = WordLine();
  CFlash flash(1, &s);
  // SLC uses the first page of every word line: order page 3w -> index w.
  std::vector<int> lower;
  for (int w = 0; w < 128; ++w) lower.push_back(3 * w);
  const std::vector<uint8_t> map = Bitmap(512, lower);
  flash.SetPageOrderMap(map.data());

  std::vector<uint8_t> mask = Bitmap(512, {0, 1, 2, 6, 9, 300, 301});
  flash.GetSlcWordlinePageMask(mask.data());
  EXPECT_EQ(mask, Bitmap(512, {0, 2, 3, 100}));
  flash.GetSlcNormalPageMask(mask.data(), 128);
  EXPECT_EQ(mask, Bitmap(512, {0, 6, 9, 300}));
  // Word-line bits without an order page are skipped; so are bits past count.
  mask = Bitmap(512, {5, 127, 200});
  flash.GetSlcNormalPageMask(mask.data(), 128);
  EXPECT_EQ(mask, Bitmap(512, {15, 381}));
}

TEST(FlashWordLine, BuiltInBufferConversions) {
  FlashSetting s = WordLine();
  CFlash flash(1, &s);
  const int blocks = 2, pages = 512, n = 128;
  std::vector<uint8_t> in(blocks * pages);
  std::mt19937 rng(9);
  // Random values stay below 200, so the 250 and 251 planted next are sure to be the largest of
  // their word lines.
  for (uint8_t& v : in) v = static_cast<uint8_t>(rng() % 200);
  in[pages + 30] = 250;  // block 1, word line 10, its first page
  in[pages + 35] = 251;  // block 1, word line 11, its last page

  std::vector<uint8_t> out(blocks * 384, 0xEE);
  ASSERT_EQ(flash.ConvertPageWordLineBuff(in.data(), blocks, out.data()), n);
  EXPECT_EQ(out[n + 10], 250);
  EXPECT_EQ(out[n + 11], 251);
  EXPECT_EQ(out[3], std::max({in[9], in[10], in[11]}));
  EXPECT_EQ(out[blocks * n], 0xEE);  // nothing written past the word lines
  // Room for one value less than needed is refused.
  EXPECT_EQ(flash.ConvertPageWordLineBuff(in.data(), blocks, out.data(), blocks * n - 1), -1);

  // SLC: the mapped pages alone, at their index.
  std::vector<int> lower;
  for (int w = 0; w < 128; ++w) lower.push_back(3 * w);
  const std::vector<uint8_t> map = Bitmap(512, lower);
  flash.SetPageOrderMap(map.data());
  std::fill(out.begin(), out.end(), 0xEE);
  ASSERT_EQ(flash.ConvertSlcPage2WordLineBuff(in.data(), blocks, out.data()), n);
  EXPECT_EQ(out[n + 10], 250);
  EXPECT_EQ(out[n + 11], in[pages + 33]);

  // Per frame: 16 sectors in frames of 2, 8 values a page.
  const int f = 8;
  std::vector<uint8_t> frames(blocks * pages * f);
  for (uint8_t& v : frames) v = static_cast<uint8_t>(rng() % 100);
  frames[(pages * 1 + 34) * f + 5] = 222;  // block 1, word line 11, page 34, frame 5
  std::vector<uint8_t> wl(frames.size(), 0xEE);
  ASSERT_EQ(flash.ConvertSectorWordLineBuff(frames.data(), 2, blocks, wl.data()), n);
  EXPECT_EQ(wl[(n * 1 + 11) * f + 5], 222);
  EXPECT_EQ(wl[(0 + 2) * f + 1], std::max({frames[6 * f + 1], frames[7 * f + 1], frames[8 * f + 1]}));
  std::fill(wl.begin(), wl.end(), 0xEE);
  ASSERT_EQ(flash.ConvertSlcSectorWordLineBuff(frames.data(), 2, blocks, wl.data()), n);
  EXPECT_EQ(wl[(n * 1 + 11) * f + 5], frames[(pages + 33) * f + 5]);
  // No sectors a frame, a null input and a null mask are each answered with -1.
  EXPECT_EQ(flash.ConvertSectorWordLineBuff(frames.data(), 0, blocks, wl.data()), -1);
  EXPECT_EQ(flash.ConvertPageWordLineBuff(nullptr, blocks, out.data()), -1);
  EXPECT_EQ(flash.GetNormalPageMask(nullptr, 128), -1);
}

// A station folder of its own with a page-order script in bin/.
class FlashScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page function gives a result the built-in way would not. The mask function counts set
    // bits and returns a new mask starting with A5. The buffer function adds valid - 383 to three
    // pages a block, which is 1 for 384 valid pages. GetNormalPageMask is left out, as one test
    // calls it.
    m_station.Write("bin/order.lua", R"(
function OrderPage2ProgramPage(page, ppb) return page * 2 + ppb end
function GetWordlinePageMask(mask, ppb)
  local n = 0
  for i = 0, ppb / 8 - 1 do
    local b = ByteArray.get(mask, i)
    while b > 0 do n = n + b % 2; b = math.floor(b / 2) end
  end
  local out = ByteArray.new(ppb / 8, 0)
  ByteArray.set(out, 0, 0xA5)
  return n, out
end
function ConvertPageWordLineBuff(buf, blocks, ppb, valid)
  local out = ByteArray.new(blocks * 3, 0)
  for b = 0, blocks - 1 do
    for w = 0, 2 do ByteArray.set(out, b * 3 + w, ByteArray.get(buf, b * ppb + w) + valid - 383) end
  end
  return 3, out
end
)");
  }
  tandreltest::StationHome m_station;
};

TEST_F(FlashScript, OrderPagesGoThroughTheScriptWhenNamed) {
  FlashSetting s = Ordinary();
  s.ExtFlag = kExtFlagOrderPages;
  SetFlashText(s, kBinScriptFileNameText, "order.lua");
  CFlash flash(2, &s);
  const std::vector<uint8_t> bitmap = Bitmap(256, {0, 1, 5});
  flash.SetPageOrderMap(bitmap.data());
  // The script gets the page within the chip and the pages of a block.
  EXPECT_EQ(flash.OrderPage2ProgramPage(256 * 64 + 7, true), 7 * 2 + 256);

  // The map wins with ExtFlag 0x8000, and with NandFlashFlag 0x0020.
  s.ExtFlag |= kExtFlagMapOverScript;
  // The map turns page 5 into 2, while the script would have returned 266.
  EXPECT_EQ(flash.OrderPage2ProgramPage(5, true), 2);
  s.ExtFlag = kExtFlagOrderPages;
  s.NandFlashFlag = kNandFlagOrderPages;
  EXPECT_EQ(flash.OrderPage2ProgramPage(5, true), 2);

  // A named script that does not load fails the conversion.
  s.NandFlashFlag = 0;
  SetFlashText(s, kBinScriptFileNameText, "missing.lua");
  EXPECT_EQ(flash.OrderPage2ProgramPage(5, true), -1);
  // A name that leads out of bin/ fails in the same way as a missing script.
  SetFlashText(s, kBinScriptFileNameText, "../order.lua");
  EXPECT_EQ(flash.OrderPage2ProgramPage(5, true), -1);
}

TEST_F(FlashScript, WordLineFormsGoThroughTheScript) {
  FlashSetting s = WordLine();
  SetFlashText(s, kBinScriptFileNameText, "order.lua");
  CFlash flash(1, &s);
  // Without a mask the script gets every valid page set.
  EXPECT_EQ(flash.GetWordlinePageMask(nullptr), 384);
  std::vector<uint8_t> mask = Bitmap(512, {1, 2, 3});
  EXPECT_EQ(flash.GetWordlinePageMask(mask.data()), 3);
  std::vector<uint8_t> expected(64, 0);
  expected[0] = 0xA5;
  EXPECT_EQ(mask, expected);
  // A global the script lacks fails the call and leaves the mask alone.
  EXPECT_EQ(flash.GetNormalPageMask(mask.data(), 128), 0);
  EXPECT_EQ(mask, expected);

  std::vector<uint8_t> in(2 * 512);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 50);
  std::vector<uint8_t> out(2 * 384, 0xEE);
  // The script returns 3 lines a block, so 6 values are written and the seventh byte keeps its
  // fill. Block 1 starts at index 512, where the input is 12 and the output 13.
  EXPECT_EQ(flash.ConvertPageWordLineBuff(in.data(), 2, out.data()), 3);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 7),
            (std::vector<uint8_t>{1, 2, 3, static_cast<uint8_t>(512 % 50 + 1), static_cast<uint8_t>(513 % 50 + 1),
                                  static_cast<uint8_t>(514 % 50 + 1), 0xEE}));

  SetFlashText(s, kBinScriptFileNameText, "missing.lua");
  EXPECT_EQ(flash.GetWordlinePageMask(mask.data()), -1);
  EXPECT_EQ(mask, expected);
}

}  // namespace
