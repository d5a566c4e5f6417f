/*
 * Checks the skinned scroll bar as a widget: auto-repeat on arrows and track, thumb dragging and
 * painting. The tests call RepeatStep themselves, so they need not wait for a timer. They then
 * compare the bar's value, its pressed part and the signals it sent.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QtTest/QTest>

#include "gui/controls/CustomScrollBar.h"
#include "gui/skin/SkinPalette.h"
#include "gui/tests/support/QtApp.h"

namespace {
struct Bar : guitest::UsesApp {
  CCustomScrollBar bar{Qt::Vertical};
  explicit Bar(int value = 0) {
    // At 16 by 200 each arrow takes 16 pixels, and the thumb is 16 high in a track of 168. That
    // leaves it 152 pixels to move, and the mouse positions in the tests rely on this.
    bar.resize(16, 200);
    bar.SetScrollInfo({0, 99, 10, value, -1});  // Qt range 0..90
    bar.setSingleStep(1);
  }
};
}  // namespace

TEST(ScrollBar, ArrowAtTheMinimumStopsRepeating) {
  Bar b;
  QSignalSpy actions(&b.bar, &QAbstractSlider::actionTriggered);
  QTest::mousePress(&b.bar, Qt::LeftButton, {}, QPoint(8, 5));
  // The press itself sends one step (a no-op at the minimum).
  EXPECT_EQ(actions.count(), 1);
  EXPECT_EQ(b.bar.PressedPart(), scrollbar::kLineUp);
  b.bar.RepeatStep();
  EXPECT_EQ(actions.count(), 1);
  // A step that can no longer move the bar ends the repeat and sends no further action.
  EXPECT_FALSE(b.bar.IsRepeating());
  QTest::mouseRelease(&b.bar, Qt::LeftButton, {}, QPoint(8, 5));
  EXPECT_EQ(b.bar.PressedPart(), -1);

  // Not at the minimum, each step moves one line.
  Bar mid(50);
  QTest::mousePress(&mid.bar, Qt::LeftButton, {}, QPoint(8, 5));
  mid.bar.RepeatStep();
  mid.bar.RepeatStep();
  // The press moves 50 to 49, and the two repeats go on to 47.
  EXPECT_EQ(mid.bar.value(), 47);
  // Leaving the arrow pauses the steps.
  guitest::MouseMove(&mid.bar, QPoint(8, 100), Qt::LeftButton);
  mid.bar.RepeatStep();
  EXPECT_EQ(mid.bar.value(), 47);
  QTest::mouseRelease(&mid.bar, Qt::LeftButton, {}, QPoint(8, 100));
}

TEST(ScrollBar, TrackRepeatStopsUnderTheMouse) {
  Bar b;
  // Press far down the track: page steps of 10 until the thumb is there.
  QTest::mousePress(&b.bar, Qt::LeftButton, {}, QPoint(8, 120));
  EXPECT_EQ(b.bar.value(), 10);
  // At 50 the thumb covers pixels 100 to 115, at 60 it covers 117 to 132 and so reaches the mouse
  // at 120. The remaining calls must do nothing; otherwise the value would run on to 90.
  for (int i = 0; i < 20; ++i) b.bar.RepeatStep();
  const QRect thumb = b.bar.PartRect(scrollbar::kThumb);
  EXPECT_TRUE(thumb.contains(QPoint(8, 120))) << thumb.top() << ".." << thumb.bottom();
  EXPECT_LT(b.bar.value(), 90);
  QTest::mouseRelease(&b.bar, Qt::LeftButton, {}, QPoint(8, 120));
}

TEST(ScrollBar, DragMovesOnlyOnChangeAndReleaseEnds) {
  Bar b;
  QSignalSpy moved(&b.bar, &QAbstractSlider::sliderMoved);
  QSignalSpy released(&b.bar, &QAbstractSlider::sliderReleased);
  const QPoint start = b.bar.PartRect(scrollbar::kThumb).center();
  QTest::mousePress(&b.bar, Qt::LeftButton, {}, start);
  EXPECT_TRUE(b.bar.IsDragging());
  guitest::MouseMove(&b.bar, start + QPoint(0, 1), Qt::LeftButton);  // 1 pixel: still position 0
  // One pixel is 90 / 152 = 0.59 of a position, which is cut to 0 and not rounded up.
  EXPECT_EQ(moved.count(), 0);
  guitest::MouseMove(&b.bar, start + QPoint(0, 76), Qt::LeftButton);  // 152 pixels of room for 90
  EXPECT_EQ(moved.count(), 1);
  // 76 * 90 / 152 = 45.
  EXPECT_EQ(b.bar.value(), 45);
  EXPECT_EQ(b.bar.Info().nTrackPos, 45);
  guitest::MouseMove(&b.bar, start + QPoint(0, 76), Qt::LeftButton);
  EXPECT_EQ(moved.count(), 1);
  QTest::mouseRelease(&b.bar, Qt::LeftButton, {}, start + QPoint(0, 76));
  EXPECT_EQ(released.count(), 1);
  EXPECT_FALSE(b.bar.IsDragging());
  // -1 means that no drag is under way; the value keeps what the drag reached.
  EXPECT_EQ(b.bar.Info().nTrackPos, -1);
  EXPECT_EQ(b.bar.value(), 45);
}

TEST(ScrollBar, PaintsSkinPartsAndADisabledGround) {
  Bar b(0);
  QImage img = guitest::Grab(b.bar);
  EXPECT_EQ(guitest::PixelRef(img, 0, 8), g_clrSkin);          // arrow frame
  // With the bar at 0 the thumb covers y 16 to 31, so 24 lies inside it and 100 on the bare track.
  EXPECT_EQ(guitest::PixelRef(img, 8, 24), g_clrSkinLight);    // thumb
  EXPECT_EQ(guitest::PixelRef(img, 8, 100), g_clrSkinPale);    // track
  b.bar.SetScrollInfo({0, 9, 10, 0, -1});  // nothing to scroll
  img = guitest::Grab(b.bar);
  // Range 0 to 9 with a page of 10 leaves the single position 0, so arrow and track are both
  // painted in the plain ground colour.
  EXPECT_EQ(guitest::PixelRef(img, 0, 8), 0xF0F0F0u);
  EXPECT_EQ(guitest::PixelRef(img, 8, 100), 0xF0F0F0u);
}
