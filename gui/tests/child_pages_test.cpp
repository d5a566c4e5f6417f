/*
 * Checks how a page embedded in a larger window handles keys and scrolling. The first test sends
 * Enter and Escape to controls on a page and records through signals whether the surrounding
 * window's buttons or the page's own command answered. The second gives a frame a plain widget as
 * its page, drives the frame's scroll bar and reads the result from the widget's position.
 */
#include <gtest/gtest.h>

#include <QtTest/QTest>

#include "gui/controls/CustomButton.h"
#include "gui/controls/CustomEdit.h"
#include "gui/controls/CustomScrollBar.h"
#include "gui/tests/support/QtApp.h"
#include "gui/windows/ChildDialog.h"

using layout::ControlSpec;
using layout::Kind;

namespace {

constexpr ControlSpec kPageControls[] = {
    {1007, Kind::Edit, 10, 10, 80, 12, {}},
    {1008, Kind::Button, 10, 30, 50, 14, {0, "Browse"}},
};
constexpr layout::DialogTemplate kPage{2001, {}, "MS Shell Dlg", 8, layout::kShellDlg8, 200, 120, 0, kPageControls};

// A window with OK and Cancel buttons (or none) around a page.
struct Host : guitest::UsesApp {
  // Base classes are built before members, so UsesApp runs ahead of window. That order matters: a
  // QWidget needs a QApplication, and the App() call in the constructor body comes after window
  // exists.
  QWidget window;
  std::vector<int> pressed;
  CChildDialog* page;
  explicit Host(bool withButtons) {
    guitest::App();
    if (withButtons)
      for (int id : {layout::IDOK, layout::IDCANCEL}) {
        auto* b = new CCustomButton(&window);
        layout::SetControlId(b, id);
        QObject::connect(b, &QPushButton::clicked, [this, id] { pressed.push_back(id); });
      }
    page = new CChildDialog(kPage, &window);
  }
};

}  // namespace

TEST(ChildPages, EnterAndEscapePressTheSurroundingButtons) {
  Host host(true);
  auto* edit = layout::Control<CCustomEdit>(host.page, 1007);
  ASSERT_NE(edit, nullptr);
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(host.pressed, (std::vector<int>{layout::IDOK, layout::IDCANCEL}));
  // Enter on a skinned button of the page clicks that button.
  std::vector<int> pageCommands;
  QObject::connect(host.page, &CChildDialog::command, [&](int id) { pageCommands.push_back(id); });
  QTest::keyClick(layout::Control<CCustomButton>(host.page, 1008), Qt::Key_Return);
  EXPECT_EQ(pageCommands, std::vector<int>{1008});
  // Still the two presses from before, so Enter on Browse did not also reach OK.
  EXPECT_EQ(host.pressed.size(), 2u);

  Host bare(false);
  QTest::keyClick(layout::Control<CCustomEdit>(bare.page, 1007), Qt::Key_Return);
  EXPECT_TRUE(bare.pressed.empty());
}

TEST(ChildPages, FrameScrollsItsPageAndKeepsItsHeight) {
  guitest::App();
  CFrameDialog frame;
  // Template 155: 316 x 183 units; its bar 10 units = 15 pixels wide.
  EXPECT_EQ(frame.size(), QSize(474, 297));
  EXPECT_EQ(frame.ScrollBar()->geometry(), QRect(459, 0, 15, 295));
  auto* page = new QWidget(&frame);
  page->resize(400, 500);
  frame.show();
  frame.resize(300, 200);
  // The width is 300 less the 15 pixels of the bar. The height stays 500, more than the frame's
  // 200, which leaves something to scroll.
  EXPECT_EQ(page->size(), QSize(285, 500));
  EXPECT_EQ(frame.ScrollBar()->geometry(), QRect(285, 0, 15, 200));
  EXPECT_EQ(frame.Page(), page);

  frame.SetScrollInfo({0, 380, 80, 0, -1});
  auto* bar = frame.ScrollBar();
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(page->pos(), QPoint(0, -20));
  bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(page->pos(), QPoint(0, -100));
  // To the end: the page's top lies at -(max - page + 1).
  for (int i = 0; i < 10; ++i) bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  // Ten page steps of 80 from 100 would reach 900, but the position stops at 380 - 80 + 1 = 301.
  EXPECT_EQ(page->pos(), QPoint(0, -(380 - 80 + 1)));
  EXPECT_EQ(frame.GetScrollInfo().nMax, 380);
  // 30 steps of 20 make 600, more than the 301 to go back, so the position has to stop at 0.
  for (int i = 0; i < 30; ++i) bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
  EXPECT_EQ(page->pos(), QPoint(0, 0));
}
