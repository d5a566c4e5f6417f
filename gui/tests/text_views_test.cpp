/*
 * Checks text helpers and the controls that paint their results. Pure functions are compared with
 * expected strings, while painted views are grabbed into an image and judged by single pixels or
 * by a scan for dark ones. Tests that paint call guitest::App() first, since a widget needs the
 * application. Those that switch the interface language store the old one and set it back at the
 * end, because the setting is shared.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <QtTest/QTest>

#include <algorithm>
#include <cstring>
#include <set>
#include <memory>

#include "gui/controls/ColorText.h"
#include "gui/controls/ColorTextMarkup.h"
#include "gui/controls/DiskViewText.h"
#include "engine/settings/UserSetting.h"
#include "gui/skin/SkinQt.h"
#include "gui/tests/support/QtApp.h"
#include "platform/text/Utf.h"
#include "strings/StringTable.h"

// A closing delimiter adds no piece, so "a\nb\n" gives two, but an empty piece before a delimiter
// is kept, so "\n" alone gives one. Empty text gives none, and an empty delimiter leaves the text
// whole.
TEST(TextViews, SplitString) {
  struct Case {
    const char* text;
    const char* delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a\nb", "\n", {"a", "b"}},
      {"a\nb\n", "\n", {"a", "b"}},
      {"\n", "\n", {""}},
      {"a\n\nb", "\n", {"a", "", "b"}},
      {"", "\n", {}},
      {"a--b", "--", {"a", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    // New pieces are appended and the result is the vector's whole size: "kept" plus the two
    // pieces of "a\nb" makes 3.
    std::vector<std::string> out{"kept"};
    EXPECT_EQ(SplitString(c.text, c.delimiter, out), static_cast<int>(c.pieces.size()) + 1) << c.text;
    out.erase(out.begin());
    EXPECT_EQ(out, c.pieces) << c.text;
  }
}

TEST(TextViews, ColorTextMarkupAndBlink) {
  EXPECT_FALSE(ClassifyColorText("->").markup);
  EXPECT_FALSE(ClassifyColorText("a->b").markup);
  const ColorTextMode three = ClassifyColorText("->x");
  EXPECT_TRUE(three.markup);
  EXPECT_FALSE(three.blink);
  // The opening "->" switches markup on for the whole text and is dropped. It is not the line's
  // own marker, so x is not grey and stays visible even in phase true, which hides blinking lines.
  std::vector<ColorTextLine> lines = ColorTextLines("->x", true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "x");
  EXPECT_FALSE(lines[0].grey);
  EXPECT_TRUE(lines[0].visible);

  // A "-" line greys and hides on every second paint; ">" lines are marked
  // and never blink; "->" lines are grey, marked and blink.
  const char* text = "->>Port 1\n-waiting\n->busy\nplain";
  // Without the opening "->" the lines are ">Port 1", "-waiting", "->busy" and "plain", and each
  // line's own prefix decides its flags.
  ASSERT_TRUE(ClassifyColorText(text).blink);
  for (bool phase : {false, true}) {
    lines = ColorTextLines(text, phase);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "Port 1");
    EXPECT_TRUE(lines[0].mark);
    EXPECT_FALSE(lines[0].grey);
    EXPECT_TRUE(lines[0].visible);
    EXPECT_EQ(lines[1].text, "waiting");
    EXPECT_TRUE(lines[1].grey);
    EXPECT_EQ(lines[1].visible, !phase);
    EXPECT_EQ(lines[2].text, "busy");
    EXPECT_TRUE(lines[2].grey && lines[2].mark);
    EXPECT_EQ(lines[2].visible, !phase);
    EXPECT_EQ(lines[3].text, "plain");
    EXPECT_TRUE(lines[3].visible);
  }
  // Without any "-" nothing blinks.
  lines = ColorTextLines("->>a\nb", true);
  EXPECT_TRUE(lines[0].visible && lines[1].visible);
}

TEST(TextViews, ColorTextPhaseTogglesOnPaint) {
  guitest::App();
  CColorText view;
  view.resize(120, 40);
  view.SetWindowText("->>a\n-b");
  EXPECT_TRUE(view.IsMarkup());
  EXPECT_TRUE(view.IsBlink());
  const bool before = view.Phase();
  guitest::Grab(view);
  EXPECT_NE(view.Phase(), before);
}

namespace {
std::unique_ptr<UserSetting> DiskRecord() {
  auto record = std::make_unique<UserSetting>();
  std::memset(record.get(), 0, sizeof(UserSetting));
  record->DiskNum = 1;
  DiskSetting& d = record->Disk[0];
  d.Lun = 0;
  d.DiskType = 3;
  d.FatFormat = 2;
  d.DiskCapType = 2;
  d.DiskValue = 512;
  d.ReadOnly = 1;
  text::ToField("DATA", d.Volume);
  return record;
}
}  // namespace

TEST(TextViews, DiskCellTexts) {
  const auto record = DiskRecord();
  const strings::UiLanguage before = strings::GetUiLanguage();
  strings::SetUiLanguage(strings::UiLanguage::English);
  const DiskCellText used = DiskCellTextOf(*record, 0);
  EXPECT_TRUE(used.used);
  // The record counts from 0 and the text from 1, so index 0 and Lun 0 read as Disk1 and Lun:1.
  EXPECT_EQ(used.title, "Disk1    Lun:1");
  const std::vector<std::string> expected = {
      "Disk Type:  Encrypt disk", "FileSystem: ExFat",         "Volume:     DATA",
      "Capacity:    Spec capacity(512MB)", "WP:          Yes", "CopyFile:    No"};
  EXPECT_EQ(used.lines, expected);
  for (int cell : {1, 2}) {
    const DiskCellText unused = DiskCellTextOf(*record, cell);
    EXPECT_FALSE(unused.used);
    EXPECT_EQ(unused.title, "Disk" + std::to_string(cell + 1));
    EXPECT_EQ(unused.lines, std::vector<std::string>{"Not Used."});
  }
  strings::SetUiLanguage(strings::UiLanguage::SimplifiedChinese);
  record->Disk[0].FatFormat = 0;
  record->Disk[0].Volume[0] = 0;
  // Format 0 reads as automatic, and a volume name that starts with a zero byte reads as None.
  // Labels and None stay English here, while the type and format names are translated.
  const DiskCellText zh = DiskCellTextOf(*record, 0);
  EXPECT_EQ(zh.lines[0], "Disk Type:  加密盘");
  EXPECT_EQ(zh.lines[1], "FileSystem: 自动");
  EXPECT_EQ(zh.lines[2], "Volume:     None");
  // Values outside the tables show nothing rather than a wrong name.
  record->Disk[0].DiskType = 40;
  record->Disk[0].FatFormat = 9;
  EXPECT_EQ(DiskCellTextOf(*record, 0).lines[0], "Disk Type:  ");
  EXPECT_EQ(DiskCellTextOf(*record, 0).lines[1], "FileSystem: ");
  strings::SetUiLanguage(before);
}

TEST(TextViews, DiskViewPaintsUsedAndUnusedCells) {
  guitest::App();
  const auto record = DiskRecord();
  QWidget host;
  CDiskStatic view(&host);
  view.resize(300, 160);
  view.SetSetting(record.get());
  // Three cells share 300 pixels, so x 50, 150 and 250 are their middles. A title and six lines in
  // 20-pixel bands from y 10 end at 150, above the sampled row 155.
  const QImage img = guitest::Grab(view);
  // Below the text lines, near the bottom of each cell.
  EXPECT_EQ(guitest::PixelRef(img, 50, 155), 0xFFFFFFu);
  EXPECT_EQ(guitest::PixelRef(img, 150, 155), 0xDCDCDCu);
  EXPECT_EQ(guitest::PixelRef(img, 250, 155), 0xDCDCDCu);
  EXPECT_EQ(guitest::PixelRef(img, 0, 80), 0x404040u);
}

TEST(TextViews, DiskViewLinesFitTheirBandsInBothLanguages) {
  guitest::App();
  auto record = DiskRecord();
  record->DiskNum = 3;
  record->Disk[0].DiskType = 0;  // Removeable disk
  record->Disk[0].DiskValue = 4096;
  record->Disk[1] = record->Disk[0];
  record->Disk[1].Lun = 1;
  record->Disk[1].DiskType = 3;
  record->Disk[1].DiskCapType = 1;
  record->Disk[2] = record->Disk[0];
  record->Disk[2].Lun = 2;
  record->Disk[2].DiskType = 1;
  const strings::UiLanguage before = strings::GetUiLanguage();
  for (strings::UiLanguage language : {strings::UiLanguage::English, strings::UiLanguage::SimplifiedChinese}) {
    strings::SetUiLanguage(language);
    QWidget host;
    host.setFont(skin::PointFont("MS Shell Dlg", 8));
    CDiskStatic view(&host);
    view.resize(480, 170);  // as on the disk page
    view.SetSetting(record.get());
    const QImage img = guitest::Grab(view);
    // The darkest channel decides, so strongly coloured text counts as ink as well as black, while
    // pale grounds such as white do not.
    auto ink = [&](int x, int y) {
      const QColor c = img.pixelColor(x, y);
      return std::min({c.red(), c.green(), c.blue()}) < 140;
    };
    const QFontMetrics metrics(host.font());
    const int w = view.width() / 3;
    // Collects the distance from a band's top to its first letter. Equal distances collapse, so a
    // single entry after the loops proves that the rows line up.
    std::set<int> labelTops;
    for (int cell = 0; cell < 3; ++cell) {
      // At 480 pixels w is 160, and the text areas with their 10-pixel margins run from 10 to 151,
      // 170 to 311 and 330 to 470, the right end excluded.
      const int left = cell * w + 10, right = (cell == 2 ? view.width() : (cell + 1) * w + 1) - 10;
      const DiskCellText text = DiskCellTextOf(*record, cell);
      std::vector<std::string> lines{text.title};
      lines.insert(lines.end(), text.lines.begin(), text.lines.end());
      for (std::size_t k = 0; k < lines.size(); ++k) {
        const int top = 10 + 20 * static_cast<int>(k);
        const std::string where = "cell " + std::to_string(cell) + " line \"" + lines[k] + "\"";
        // Nothing on the band's last row: no glyph cut at the next band.
        for (int x = left; x < right; ++x) ASSERT_FALSE(ink(x, top + 19)) << where;
        // The whole line is there: its ink reaches as far as its text does
        // (or the band's end for a line that had to be narrowed).
        int inkRight = -1, labelTop = -1;
        for (int y = top; y < top + 19; ++y)
          for (int x = left; x < right; ++x)
            if (ink(x, y)) {
              inkRight = std::max(inkRight, x);
              // Rows are scanned downwards, so the first hit within six pixels of the left edge is
              // the top of the line's first letter.
              if (labelTop < 0 && x < left + 6) labelTop = y - top;
            }
        const int natural = metrics.horizontalAdvance(QString::fromStdString(lines[k]));
        // The advance can include blank space after the last glyph, so ink may stop up to 5 pixels
        // short.
        EXPECT_GE(inkRight, left + std::min(natural, right - left) - 5) << where;
        if (k > 0) labelTops.insert(labelTop);  // the black lines start with a capital
      }
    }
    // Every row stands at the same height in its band, Chinese ones too.
    EXPECT_EQ(labelTops.size(), 1u) << (language == strings::UiLanguage::English ? "English" : "Chinese");
  }
  strings::SetUiLanguage(before);
}

// Angles run clockwise from three o'clock. Uncovering starts at 125 degrees and takes 3.6 degrees
// per percent, so 50 % opens 180 degrees and ends at 305.
TEST(TextViews, BusyPieCoversThePictureBackToFront) {
  guitest::App();
  auto paint = [](float percent) {
    QImage img(180, 180, QImage::Format_RGB32);
    QPainter p(&img);
    PaintBusyPie({QRect(0, 0, 180, 180), 143}, percent, p, 0xF0F0F0);
    return img;
  };
  const QImage none = paint(0), all = paint(100), half = paint(50);
  // A point on the ring just clockwise of 125 degrees (lower left) and one
  // at the top: at 0 % both are veiled (near the ground), at 100 % neither.
  const QPoint ring125(89 - 56, 89 + 46), ringTop(89, 12);
  // Veiled means faded to nearly the 0xF0F0F0 ground, here above 190 in all three channels.
  auto veiled = [](const QImage& img, QPoint at) {
    const QColor c = img.pixelColor(at);
    return c.red() > 190 && c.green() > 190 && c.blue() > 190;
  };
  EXPECT_TRUE(veiled(none, ring125));
  EXPECT_TRUE(veiled(none, ringTop));
  EXPECT_FALSE(veiled(all, ring125));
  EXPECT_FALSE(veiled(all, ringTop));
  // At 50 % the sector from 125 to 305 degrees (clockwise) is uncovered:
  // the lower left is, the top right is not.
  EXPECT_FALSE(veiled(half, QPoint(89 - 70, 89 + 10)));
  // From the centre at 89, the offset (60, -40) lies at about 326 degrees, past the open sector;
  // the offset (-70, 10) above lies at about 172, inside it.
  EXPECT_TRUE(veiled(half, QPoint(89 + 60, 89 - 40)));
}
