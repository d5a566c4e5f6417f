/*
 * Checks the look and behaviour of the skinned button, combo box, tab bar and edits. Tests grab a
 * widget into an image and compare single pixels, or send synthetic mouse and key events and read
 * the state afterwards. Expected skin colours come from the palette globals and so follow the
 * palette in force, while the ground colours are written as literals. Each test starts with
 * guitest::App(), because Qt widgets need an application object to exist first.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QtTest/QTest>

#include "gui/controls/CustomButton.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/controls/CustomEdit.h"
#include "gui/controls/CustomScrollBar.h"
#include "gui/controls/CustomTabCtrl.h"
#include "gui/skin/SkinPalette.h"
#include "gui/skin/SkinQt.h"
#include "gui/tests/support/QtApp.h"

namespace {
// Sending the event directly makes hovering independent of where the real pointer is.
void Hover(QWidget& w) {
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QCoreApplication::sendEvent(&w, &enter);
}
}  // namespace

// The states build on each other on the same button: it is still hovered when pressed, and still
// hovered and pressed when disabled. That order is what shows which state takes precedence, so the
// steps cannot be rearranged freely.
TEST(BasicControls, ButtonStatesFillTheInnerArea) {
  guitest::App();
  CCustomButton button(QStringLiteral("Go"));
  button.resize(80, 24);
  // Normal: no fill inside the frames; frames in light and skin colours.
  QImage img = guitest::Grab(button);
  EXPECT_EQ(guitest::PixelRef(img, 4, 4), 0xF0F0F0u);
  // Row 12 is halfway down the 24 pixels, clear of the corners: column 0 is the outer frame and
  // column 1 the inner one.
  EXPECT_EQ(guitest::PixelRef(img, 0, 12), g_clrSkinLight);
  EXPECT_EQ(guitest::PixelRef(img, 1, 12), g_clrSkin);
  Hover(button);
  EXPECT_TRUE(button.IsHover());
  EXPECT_EQ(guitest::PixelRef(guitest::Grab(button), 4, 4), g_clrSkinLight);
  button.setDown(true);
  EXPECT_EQ(guitest::PixelRef(guitest::Grab(button), 4, 4), g_clrSkin);
  // Disabled wins over hover and press.
  button.setEnabled(false);
  EXPECT_EQ(guitest::PixelRef(guitest::Grab(button), 4, 4), 0xE1E1E1u);
  // Framed look: one frame in the skin colour, nothing inside it.
  CCustomButton framed(QStringLiteral("F"));
  framed.resize(40, 20);
  framed.SetFramed(true);
  img = guitest::Grab(framed);
  EXPECT_EQ(guitest::PixelRef(img, 0, 10), g_clrSkin);
  // Column 1 separates the two looks, since the normal button has its second frame there.
  EXPECT_EQ(guitest::PixelRef(img, 1, 10), 0xF0F0F0u);
}

TEST(BasicControls, ComboSortsAndKeepsItemData) {
  guitest::App();
  CCustomComboBox combo;
  combo.SetSorted(true);
  for (const char* s : {"delta", "Alpha", "charlie", "bravo"}) {
    // The returned index is the sorted place at that moment: 0 for delta, 0 for Alpha, 1 for
    // charlie and 1 for bravo. The data has to be set at once, because a later insertion can shift
    // the item.
    const int at = combo.AddString(QString::fromLatin1(s));
    combo.SetItemData(at, static_cast<qint64>(s[0]));
  }
  QStringList order;
  for (int i = 0; i < combo.count(); ++i) order << combo.itemText(i);
  EXPECT_EQ(order, QStringList({"Alpha", "bravo", "charlie", "delta"}));
  // Data travels with its item whatever the insertion order.
  EXPECT_EQ(combo.GetItemData(0), 'A');
  EXPECT_EQ(combo.GetItemData(3), 'd');
  // One past the last item and -1 are the two invalid ends; reading gives -1 and writing gives
  // false.
  EXPECT_EQ(combo.GetItemData(4), -1);
  EXPECT_FALSE(combo.SetItemData(-1, 5));

  CCustomComboBox unsorted;
  unsorted.AddString(QStringLiteral("b"));
  // Without sorting the string is appended, so "a" lands at 1 behind "b".
  EXPECT_EQ(unsorted.AddString(QStringLiteral("a")), 1);
}

TEST(BasicControls, ComboFaceAndDropDown) {
  guitest::App();
  QWidget host;
  host.resize(300, 200);
  CCustomComboBox combo(&host);
  combo.setGeometry(10, 10, 120, 22);
  host.show();
  // No selection: only the frame and the arrow on the ground.
  QImage img = guitest::Grab(combo);
  EXPECT_EQ(guitest::PixelRef(img, 0, 10), g_clrSkin);
  EXPECT_EQ(guitest::PixelRef(img, 20, 10), 0xF0F0F0u);
  const QRect b = combo.DropButtonRect();
  EXPECT_EQ(b.height(), 21);  // as tall as the combo (below its top frame)
  // Forty items are more than the thirty rows the list shows, which forces the scroll bar that is
  // checked below.
  for (int i = 0; i < 40; ++i) combo.AddString(QString::number(i));
  // The spy is attached before the popup opens and must see exactly one signal for it.
  QSignalSpy drop(&combo, &CCustomComboBox::aboutToDropDown);
  combo.showPopup();
  EXPECT_EQ(drop.count(), 1);
  EXPECT_TRUE(combo.IsDropped());
  // Dropped: the button is filled with the skin colour.
  img = guitest::Grab(combo);
  EXPECT_EQ(guitest::PixelRef(img, b.left() + 2, b.top() + 2), g_clrSkin);
  // 30 rows of 18 pixels plus 2, under the combo, as wide as it.
  QWidget* popup = combo.view()->window();
  EXPECT_EQ(popup->height(), 30 * 18 + 2);
  EXPECT_EQ(popup->width(), 120);
  // The combo is 22 pixels high, so its local point (0, 22) is the first row below it and the list
  // touches it without a gap.
  EXPECT_EQ(popup->geometry().topLeft(), combo.mapToGlobal(QPoint(0, 22)));
  EXPECT_NE(qobject_cast<CCustomScrollBar*>(combo.view()->verticalScrollBar()), nullptr);
  // The ten rows beyond the thirtieth are reached by the painted bar: its
  // pale track and light thumb show at the list's right edge.
  const QImage list = guitest::Grab(*popup);
  // This is the horizontal middle of the bar. With 30 of 40 rows visible and the list at its top,
  // row 60 falls on the thumb and the row 60 above the bottom on the free track.
  const int barX = popup->width() - 1 - CCustomComboBox::kButtonWidth / 2;
  EXPECT_EQ(guitest::PixelRef(list, barX, 60), g_clrSkinLight);  // the thumb at the top
  EXPECT_EQ(guitest::PixelRef(list, barX, popup->height() - 60), g_clrSkinPale);
  combo.hidePopup();
  EXPECT_FALSE(combo.IsDropped());
}

TEST(BasicControls, ComboWithLongItemsFitsOrElidesThem) {
  guitest::App();
  QWidget host;
  host.resize(400, 100);
  CCustomComboBox combo(&host);
  combo.setGeometry(10, 10, 255, 19);  // the flash choice of the production page
  combo.setFont(skin::PointFont("Courier New", 8.6));
  combo.SetCompactFace(true);
  // The ID has 12 characters and is padded to 26, the layout of the flash list items. The face is
  // expected to shorten that run of blanks to two, while the list must have room for the full
  // text.
  const QString id = QStringLiteral("98DE94937666").leftJustified(26, ' ');
  const QString fits = id + "Alpha", longer = id + "TLC 256Gb 2-plane BiCS4 toggle mode part";
  combo.AddString(fits);
  combo.AddString(longer);
  host.show();
  const QFontMetrics metrics(combo.font());
  // The text has the item rectangle less 4 pixels; the shortened text is measured against this
  // width below.
  const int face = combo.ItemRect().width() - 4;
  combo.setCurrentIndex(0);
  EXPECT_EQ(combo.FaceText(), QStringLiteral("98DE94937666  Alpha"));
  combo.setCurrentIndex(1);
  const QString shown = combo.FaceText();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("98DE94937666  TLC 256Gb"))) << shown.toStdString();
  // U+2026 is the ellipsis character, so the text must have been cut at its end with the ID and
  // the start of the name still readable.
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LE(metrics.horizontalAdvance(shown), face);
  // The open list is wide enough for the whole longest row.
  combo.showPopup();
  QAbstractItemView* view = combo.view();
  // The 8 extra pixels require some room beside the text, not just its bare width.
  EXPECT_GE(view->viewport()->width(), metrics.horizontalAdvance(longer) + 8);
  EXPECT_GT(view->window()->width(), combo.width());
  combo.hidePopup();
}

TEST(BasicControls, TabChangeCanBeRefused) {
  guitest::App();
  CCustomTabCtrl tabs;
  for (const char* t : {"Scan", "Product", "Disk"}) tabs.addTab(QString::fromLatin1(t));
  tabs.resize(300, 30);
  tabs.show();
  bool allow = false;
  std::vector<std::pair<int, int>> asked;
  // The handler captures allow and asked by reference, so setting allow further down changes its
  // answer without installing it again.
  tabs.SetChangingHandler([&](int from, int to) {
    asked.emplace_back(from, to);
    return allow;
  });
  QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(2).center());
  EXPECT_EQ(tabs.currentIndex(), 0);
  QTest::keyClick(&tabs, Qt::Key_Right);
  EXPECT_EQ(tabs.currentIndex(), 0);
  // Mouse and keyboard must both ask, once per attempt. The second pair starts from 0 again, which
  // shows that the refused click did not move the selection.
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{0, 2}, {0, 1}}));
  allow = true;
  QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(2).center());
  EXPECT_EQ(tabs.currentIndex(), 2);
  // The key moves one tab from the current one, so 2 becomes 1, and this leaves the middle tab
  // selected for the pixel checks.
  QTest::keyClick(&tabs, Qt::Key_Left);
  EXPECT_EQ(tabs.currentIndex(), 1);
  // Selected tab in the skin colour, others pale, the line under the row.
  const QImage img = guitest::Grab(tabs);
  // An offset of 3 pixels from the tab's corner lands on its fill; the left column of tab 2, read
  // further down, is its border instead.
  EXPECT_EQ(guitest::PixelRef(img, tabs.tabRect(1).left() + 3, 3), g_clrSkin);
  EXPECT_EQ(guitest::PixelRef(img, tabs.tabRect(2).left() + 3, 3), g_clrSkinPale);
  EXPECT_EQ(guitest::PixelRef(img, tabs.tabRect(2).left(), 10), g_clrSkinLight);
  // Column 299 is the last of the 300 pixel wide bar and lies beyond the tabs, so the line has to
  // span the full width.
  EXPECT_EQ(guitest::PixelRef(img, 299, tabs.HeaderHeight()), g_clrSkin);

  // A bar without tabs must stay plain ground, so the points include two corners and one in the
  // middle.
  CCustomTabCtrl empty;
  empty.resize(100, 30);
  const QImage ground = guitest::Grab(empty);
  for (QPoint at : {QPoint(0, 0), QPoint(50, 22), QPoint(99, 29)})
    EXPECT_EQ(guitest::PixelRef(ground, at.x(), at.y()), 0xF0F0F0u);
}

TEST(BasicControls, ScriptEditTabInsertsSpacesShiftTabNothing) {
  guitest::App();
  CScriptEdit edit;
  edit.setPlainText(QStringLiteral("ab"));
  QTextCursor c = edit.textCursor();
  // The cursor is put between the two letters, so the test shows that the four blanks go in at the
  // cursor and not at either end.
  c.setPosition(1);
  edit.setTextCursor(c);
  QTest::keyClick(&edit, Qt::Key_Tab);
  EXPECT_EQ(edit.toPlainText(), QStringLiteral("a    b"));
  // Shift+Tab can arrive as Backtab or as Tab with the shift modifier. Both must leave the text
  // alone, neither adding blanks nor removing the four just inserted.
  QTest::keyClick(&edit, Qt::Key_Backtab, Qt::ShiftModifier);
  QTest::keyClick(&edit, Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(edit.toPlainText(), QStringLiteral("a    b"));
}

TEST(BasicControls, EditGroundAndFrame) {
  guitest::App();
  CCustomEdit edit;
  edit.resize(100, 22);
  QImage img = guitest::Grab(edit);
  EXPECT_EQ(guitest::PixelRef(img, 0, 10), g_clrSkin);
  // The point lies near the right end, inside the frame and clear of the left edge where the text
  // cursor would stand. It is read again after disabling, so the two checks differ only in the
  // enabled state.
  EXPECT_EQ(guitest::PixelRef(img, 95, 3), 0xF0F0F0u);
  edit.setEnabled(false);
  img = guitest::Grab(edit);
  EXPECT_EQ(guitest::PixelRef(img, 95, 3), 0xE1E1E1u);
}
