/*
 * Checks two list controls and the text format behind one of them. The check list is driven
 * through its methods and then through real clicks, keys and grabbed pixels. The bin list stores
 * its rows as "capacity#colour" texts, sorts them, and reports an edit as a signal carrying the
 * new value and the row. Those signals are posted, so the tests process events before they look at
 * what was recorded.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QtTest/QTest>

#include "gui/controls/BinItems.h"
#include "gui/controls/BinListBox.h"
#include "gui/controls/CheckListCtrl.h"
#include "gui/skin/SkinPalette.h"
#include "gui/tests/support/QtApp.h"

TEST(CheckList, ChecksRespectEnablingAndBounds) {
  guitest::App();
  CCheckListCtrl list;
  EXPECT_EQ(list.GetCheck(0), 0);  // before any item count
  EXPECT_EQ(list.SetCheck(0, 1), 0);
  list.SetItemCount(10);
  // SetCheck returns 1 when the check was taken and 0 when it was refused, as below for a disabled
  // item and for indices outside the list.
  EXPECT_EQ(list.SetCheck(3, 1), 1);
  list.SetItemEnabled(4, false);
  EXPECT_EQ(list.SetCheck(4, 1), 0);
  // With 10 items the last index is 9, so 10 is the first one past the end.
  EXPECT_EQ(list.SetCheck(10, 1), 0);
  EXPECT_EQ(list.SetCheck(-1, 1), 0);
  // The number after the colon is the step: 0, 3, 6, 9, and the next would be 12, beyond 10. Item
  // 3 was already checked above, so the result does not tell whether older checks are dropped.
  list.ParseValueList("0-10:3");
  std::vector<int> checked;
  for (int i = 0; i < 10; ++i)
    if (list.GetCheck(i)) checked.push_back(i);
  EXPECT_EQ(checked, (std::vector<int>{0, 3, 6, 9}));
  list.ClearChecks();
  EXPECT_EQ(list.GetCheck(3), 0);
  list.SetItemCount(2);
  EXPECT_TRUE(list.IsItemEnabled(1));
}

TEST(CheckList, ClickOnTheBoxAndSpaceToggle) {
  guitest::App();
  CCheckListCtrl list;
  list.resize(300, 200);
  list.SetItemCount(30);
  list.show();
  const QRect box = list.CheckBoxRect(2);
  // Stops here on an empty rectangle, since its centre would send the clicks below to a
  // meaningless place.
  ASSERT_FALSE(box.isEmpty());
  // CheckBoxRect is in viewport coordinates, so the click goes to the viewport and not to the list
  // itself.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box.center());
  EXPECT_EQ(list.GetCheck(2), 1);
  // A click on the number selects but does not toggle.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box.center() + QPoint(box.width() + 6, 0));
  EXPECT_EQ(list.GetCheck(2), 1);
  EXPECT_EQ(list.currentIndex().row(), 2);
  // Space acts on the current row, which the click on the number has just made row 2.
  QTest::keyClick(&list, Qt::Key_Space);
  EXPECT_EQ(list.GetCheck(2), 0);
  // A disabled item changes neither by click nor by Space.
  list.SetItemEnabled(5, false);
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.CheckBoxRect(5).center());
  QTest::keyClick(&list, Qt::Key_Space);
  EXPECT_EQ(list.GetCheck(5), 0);
  // The checked box is filled with the skin colour.
  list.SetCheck(7, 1);
  // Grabbing the viewport, not the whole list, lets the box's coordinates be used on the image
  // unchanged.
  const QImage img = list.viewport()->grab().toImage();
  const QRect b7 = list.CheckBoxRect(7);
  EXPECT_EQ(guitest::PixelRef(img, b7.center().x(), b7.center().y()), g_clrSkin);
  // A disabled list shows an empty grey area.
  list.setEnabled(false);
  const QImage grey = list.viewport()->grab().toImage();
  // The same point that had the skin colour a moment ago, so the check mark is no longer painted.
  EXPECT_EQ(guitest::PixelRef(grey, b7.center().x(), b7.center().y()), 0xE1E1E1u);
}

TEST(BinList, ItemTexts) {
  // The capacity is decimal and the colour six lowercase hex digits, with the top byte left out.
  EXPECT_EQ(FormatBinItem(4096, 0x00FF8040), "4096#ff8040");
  // Capacity 0 marks an empty bin, and its colour is lost: reading "[Empty]" back gives 0 for
  // both.
  EXPECT_EQ(FormatBinItem(0, 0x123456), "[Empty]");
  // A colour above 24 bits keeps the six-digit form the parser relies on.
  EXPECT_EQ(FormatBinItem(8, 0xAB123456), "8#123456");
  EXPECT_EQ(BinCapacityOf("4096#ff8040"), 4096u);
  EXPECT_EQ(BinColorOf("4096#ff8040"), 0xFF8040u);
  EXPECT_EQ(BinCapacityOf("[Empty]"), 0u);
  EXPECT_EQ(BinColorOf("[Empty]"), 0u);
  // Text that is no number reads as 0 instead of failing, for the capacity here and the colour
  // below.
  EXPECT_EQ(BinCapacityOf("#zzzzzz"), 0u);
  EXPECT_EQ(BinColorOf("1#zzzzzz"), 0u);
  // No overflow in the order for the largest capacities.
  EXPECT_LT(CompareBinItems(FormatBinItem(4000000000u, 0), FormatBinItem(1, 0)), 0);
  // A positive result puts the first item after the second, so empty bins sort behind even the
  // smallest capacity.
  EXPECT_GT(CompareBinItems("[Empty]", FormatBinItem(1, 0)), 0);
  // Rows count from 0 but labels from 1.
  EXPECT_EQ(BinLabel(0, "[Empty]"), "bin 1 ");
  EXPECT_EQ(BinLabel(9, "512#000000"), "bin 10            512MB          ");
}

namespace {
struct BinFixture : guitest::UsesApp {
  QWidget host;
  CBinListBox* list;
  // Value and row of each signal, in order of arrival.
  std::vector<std::pair<std::uint32_t, int>> capacities, colors;
  BinFixture() {
    guitest::App();
    host.resize(400, 200);
    list = new CBinListBox(&host);
    list->setGeometry(0, 0, 400, 200);
    // Added out of order on purpose of the sort: the rows end up as 8192, 4096, [Empty], and the
    // tests below count on that.
    for (const char* item : {"4096#0000ff", "[Empty]", "8192#00ff00"}) list->AddBin(item);
    QObject::connect(list, &CBinListBox::binCapacityChanged,
                     [this](std::uint32_t c, int i) { capacities.emplace_back(c, i); });
    QObject::connect(list, &CBinListBox::binColorChanged,
                     [this](std::uint32_t c, int i) { colors.emplace_back(c, i); });
    // isVisible() on a child is true only while its parents are shown, which the check of the
    // editor needs.
    host.show();
  }
  void Select(int row) { list->setCurrentRow(row); }
  QPoint RowPoint(int row, int x) const { return QPoint(x, list->visualItemRect(list->item(row)).center().y()); }
};
}  // namespace

TEST(BinList, SortedLargestFirstEmptyLast) {
  BinFixture f;
  EXPECT_EQ(f.list->BinText(0), "8192#00ff00");
  EXPECT_EQ(f.list->BinText(1), "4096#0000ff");
  EXPECT_EQ(f.list->BinText(2), "[Empty]");
  EXPECT_EQ(f.list->FindCapacity("4096"), 1);
  // The whole capacity has to match; a leading part of 4096 finds nothing.
  EXPECT_EQ(f.list->FindCapacity("409"), -1);
  EXPECT_EQ(f.list->FindCapacity(""), 2);
  CBinListBox empty;
  EXPECT_EQ(empty.FindCapacity("1"), -1);
}

TEST(BinList, InPlaceEditPostsTheNewCapacity) {
  BinFixture f;
  f.Select(1);
  f.list->EditAt(f.RowPoint(1, 20));
  ASSERT_NE(f.list->Editor(), nullptr);
  EXPECT_TRUE(f.list->Editor()->isVisible());
  EXPECT_EQ(f.list->Editor()->text(), QStringLiteral("4096"));
  EXPECT_EQ(f.list->Editor()->property("ctrlId").toInt(), CBinListBox::kEditorId);
  // The editor sits left of the swatch, over the capacity.
  EXPECT_LT(f.list->Editor()->geometry().right(), f.list->SwatchLeft(1));
  f.list->Editor()->setText(QStringLiteral("2048"));
  f.list->setFocus();
  QFocusEvent focusOut(QEvent::FocusOut);
  // sendEvent delivers at once, so the edit ends here even if the window system never gave this
  // window the focus.
  QApplication::sendEvent(f.list->Editor(), &focusOut);
  EXPECT_TRUE(f.capacities.empty());  // posted, not sent
  QCoreApplication::processEvents();
  // Exactly one report, although setFocus above may have told the editor about the lost focus as
  // well.
  EXPECT_EQ(f.capacities, (std::vector<std::pair<std::uint32_t, int>>{{2048, 1}}));
  EXPECT_FALSE(f.list->Editor()->isVisible());
}

TEST(BinList, SwatchOpensTheColourChooserAndDeleteEmpties) {
  BinFixture f;
  std::uint32_t offered = 0;
  bool cancel = false;
  // The return type is spelled out because the two returns have different types. cancel is
  // captured by reference, so setting it later changes the answer of the chooser already
  // installed.
  f.list->SetColorChooser([&](std::uint32_t initial, QWidget*) -> std::optional<std::uint32_t> {
    offered = initial;
    if (cancel) return std::nullopt;
    return 0x00ABCDEF;
  });
  f.Select(0);
  f.list->EditAt(f.RowPoint(0, f.list->SwatchLeft(0) + 1));
  QCoreApplication::processEvents();
  // The chooser starts from the row's present colour, that of 8192#00ff00.
  EXPECT_EQ(offered, 0x00FF00u);
  EXPECT_EQ(f.colors, (std::vector<std::pair<std::uint32_t, int>>{{0xABCDEF, 0}}));
  cancel = true;
  f.list->EditAt(f.RowPoint(0, 390));  // right of the swatch
  QCoreApplication::processEvents();
  EXPECT_EQ(f.colors.size(), 1u);
  EXPECT_TRUE(f.capacities.empty());

  f.list->setFocus();
  QTest::keyClick(f.list, Qt::Key_Delete);
  QCoreApplication::processEvents();
  // Delete on row 0 asks for capacity 0, the value that formats as "[Empty]".
  EXPECT_EQ(f.capacities, (std::vector<std::pair<std::uint32_t, int>>{{0, 0}}));
}
