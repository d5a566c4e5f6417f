#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest/QTest>

#include "gui/controls/CustomButton.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/skin/PngImages.h"
#include "gui/skin/SkinPalette.h"
#include "gui/tests/support/QtApp.h"
#include "gui/windows/CustomDialog.h"

using layout::ControlSpec;
using layout::Kind;

namespace {

constexpr ControlSpec kControls[] = {
    {1, Kind::Button, 100, 80, 50, 14, {0, "OK", "确定"}},
    {2, Kind::Button, 160, 80, 50, 14, {0, "Cancel", "取消"}},
    {1001, Kind::Button, 10, 80, 50, 14, {0, "Other"}},
    {1002, Kind::Combo, 10, 10, 80, 12, {}},
};

layout::DialogTemplate Template(unsigned style) {
  return {900, {0, "Test"}, "MS Shell Dlg", 8, layout::kShellDlg8, 220, 100, style, kControls};
}

std::vector<int> Commands(const CCustomDialog& dlg) {
  std::vector<int> out;
  for (const auto& b : dlg.Buttons()) out.push_back(b.nCommand);
  return out;
}

}  // namespace

TEST(DialogFrame, CaptionButtonsFollowTheTemplateFromTheRight) {
  guitest::App();
  CCustomDialog none(Template(0));
  EXPECT_EQ(Commands(none), std::vector<int>{9999});
  CCustomDialog minOnly(Template(layout::kMinimizeBox));
  EXPECT_EQ(Commands(minOnly), (std::vector<int>{9999, 9998}));
  const int w = minOnly.width();
  EXPECT_EQ(minOnly.Buttons()[0].rect, QRect(w - 2 - 32, 1, 32, 20));
  EXPECT_EQ(minOnly.Buttons()[1].rect, QRect(w - 2 - 64, 1, 32, 20));
  CCustomDialog both(Template(layout::kMinimizeBox | layout::kMaximizeBox));
  EXPECT_EQ(Commands(both), (std::vector<int>{9999, 9997, 9998}));
  // Client size from the template plus the caption band and the borders.
  EXPECT_EQ(both.size(), QSize(330 + 2, 162 + 27 + 1));
  EXPECT_EQ(both.ClientArea()->geometry(), QRect(1, 27, 330, 162));
  both.show();
  both.resize(500, 300);
  EXPECT_EQ(both.Buttons()[2].rect, QRect(500 - 2 - 96, 1, 32, 20));
}

TEST(DialogFrame, ClickNeedsPressAndReleaseOnTheSameButton) {
  guitest::App();
  CCustomDialog dlg(Template(layout::kMinimizeBox | layout::kMaximizeBox));
  dlg.SetWorkAreaSource([](const QWidget*) { return std::optional<QRect>(QRect(0, 0, 800, 600)); });
  dlg.show();
  const QPoint close = dlg.Buttons()[0].rect.center(), maximize = dlg.Buttons()[1].rect.center();
  QTest::mousePress(&dlg, Qt::LeftButton, {}, close);
  EXPECT_TRUE(dlg.Captured());
  EXPECT_TRUE(dlg.Buttons()[0].bPressed);
  QTest::mouseRelease(&dlg, Qt::LeftButton, {}, maximize);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_FALSE(dlg.IsMaximized());
  EXPECT_EQ(dlg.HotButton(), 1);
  EXPECT_TRUE(dlg.Buttons()[1].bHover);
  EXPECT_FALSE(dlg.Buttons()[0].bPressed || dlg.Buttons()[0].bHover);
  // Press and release outside every button: nothing, all buttons normal.
  QTest::mousePress(&dlg, Qt::LeftButton, {}, maximize);
  QTest::mouseRelease(&dlg, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_FALSE(dlg.IsMaximized());
  EXPECT_EQ(dlg.HotButton(), -1);
  for (const auto& b : dlg.Buttons()) EXPECT_FALSE(b.bHover || b.bPressed);
  // Hover shows the hover frame; moving into the client area ends it.
  guitest::MouseMove(&dlg, close);
  EXPECT_EQ(dlg.HotButton(), 0);
  guitest::MouseMove(&dlg, QPoint(100, 100));
  EXPECT_EQ(dlg.HotButton(), -1);
  // A real click on close ends the dialog with Cancel.
  QTest::mouseClick(&dlg, Qt::LeftButton, {}, close);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST(DialogFrame, MaximiseFillsTheWorkAreaAndRestoresExactly) {
  guitest::App();
  CCustomDialog dlg(Template(layout::kMaximizeBox));
  const QRect area(1920, 40, 1280, 984);  // a second screen, below a panel
  dlg.SetWorkAreaSource([&](const QWidget*) { return std::optional<QRect>(area); });
  dlg.show();
  dlg.move(2000, 100);
  const QRect before = dlg.geometry();
  const QPoint button = dlg.Buttons()[1].rect.center();
  QTest::mouseClick(&dlg, Qt::LeftButton, {}, button);
  ASSERT_TRUE(dlg.IsMaximized());
  EXPECT_EQ(dlg.geometry(), area);
  EXPECT_EQ(dlg.Buttons()[1].nImage, unsigned(skin::kPngRestore));
  // Dragging the caption does nothing while maximised.
  QTest::mousePress(&dlg, Qt::LeftButton, {}, QPoint(100, 10));
  guitest::MouseMove(&dlg, QPoint(300, 200), Qt::LeftButton);
  QTest::mouseRelease(&dlg, Qt::LeftButton, {}, QPoint(300, 200));
  EXPECT_EQ(dlg.geometry(), area);
  QTest::mouseClick(&dlg, Qt::LeftButton, {}, dlg.Buttons()[1].rect.center());
  EXPECT_FALSE(dlg.IsMaximized());
  EXPECT_EQ(dlg.geometry(), before);
  EXPECT_EQ(dlg.Buttons()[1].nImage, unsigned(skin::kPngMaximize));
  // Without a screen the command does nothing.
  dlg.SetWorkAreaSource([](const QWidget*) { return std::nullopt; });
  dlg.OnCommand(CCustomDialog::kCmdMaximize);
  EXPECT_FALSE(dlg.IsMaximized());
  EXPECT_EQ(dlg.geometry(), before);
}

TEST(DialogFrame, KeysOnSkinnedButtonsAndCombos) {
  guitest::App();
  CCustomDialog dlg(Template(0));
  std::vector<std::pair<int, int>> commands;
  QObject::connect(&dlg, &CCustomDialog::command, [&](int id, int code) { commands.emplace_back(id, code); });
  dlg.show();
  auto* other = layout::Control<CCustomButton>(dlg.ClientArea(), 1001);
  ASSERT_NE(other, nullptr);
  other->setFocus();
  // Enter on a focused skinned button clicks it, not OK.
  QTest::keyClick(other, Qt::Key_Return);
  EXPECT_EQ(commands, (std::vector<std::pair<int, int>>{{1001, 0}}));
  EXPECT_TRUE(dlg.isVisible());
  // Keys on a focused combo do not change its selection.
  auto* combo = layout::Control<CCustomComboBox>(dlg.ClientArea(), 1002);
  combo->addItems({"a", "b", "c"});
  combo->setCurrentIndex(0);
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_EQ(commands.back(), std::make_pair(1002, CCustomDialog::kComboEditChange));
  // ... but open its list, where the keys choose.
  EXPECT_TRUE(combo->IsDropped());
  QTest::keyClick(combo->view(), Qt::Key_Down);
  QTest::keyClick(combo->view(), Qt::Key_Return);
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(combo->currentIndex(), 1);
  // Enter elsewhere is OK.
  dlg.ClientArea()->setFocus();
  QTest::keyClick(&dlg, Qt::Key_Return);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // Escape on a focused combo is Cancel.
  dlg.setResult(0);
  dlg.show();
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Escape);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST(DialogFrame, KeepsItsSizeWhenResizedFromOutside) {
  guitest::App();
  CCustomDialog dlg(Template(0));
  dlg.show();
  const QSize size = dlg.size();
  // The window manager is told the window has one size only.
  EXPECT_EQ(dlg.windowHandle()->maximumSize(), size);
  EXPECT_EQ(dlg.windowHandle()->minimumSize(), size);
  // A resize that comes from outside is undone; OK stays in the window.
  dlg.windowHandle()->resize(size.width() - 60, size.height() - 50);
  QCoreApplication::processEvents();
  EXPECT_EQ(dlg.size(), size);
  const QWidget* ok = layout::FindControl(dlg.ClientArea(), layout::IDOK);
  EXPECT_TRUE(dlg.ClientArea()->rect().contains(ok->geometry()));
  // Maximise and restore still change the size.
  dlg.SetWorkAreaSource([](const QWidget*) { return QRect(0, 0, 800, 600); });
  dlg.OnCommand(CCustomDialog::kCmdMaximize);
  EXPECT_EQ(dlg.size(), QSize(800, 600));
  dlg.OnCommand(CCustomDialog::kCmdMaximize);
  EXPECT_EQ(dlg.size(), size);
}

TEST(DialogFrame, CaptionAndBordersInTheSkinColour) {
  guitest::App();
  CCustomDialog dlg(Template(0));
  dlg.setWindowTitle(QString());
  dlg.resize(1000, 300);  // the decoration covers only the right 795 pixels
  const QImage img = guitest::Grab(dlg);
  const unsigned skinRef = g_clrSkin;
  EXPECT_EQ(guitest::PixelRef(img, 2, 24), skinRef);                       // caption, left end
  EXPECT_EQ(guitest::PixelRef(img, 0, 100), skinRef);                      // left border
  EXPECT_EQ(guitest::PixelRef(img, dlg.width() - 1, 100), skinRef);        // right border
  EXPECT_EQ(guitest::PixelRef(img, 100, dlg.height() - 1), skinRef);       // bottom border
  EXPECT_EQ(guitest::PixelRef(img, 5, dlg.height() - 5), 0xF0F0F0u);       // client ground
}
