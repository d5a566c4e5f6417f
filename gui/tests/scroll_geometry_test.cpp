#include <gtest/gtest.h>

#include "gui/controls/ScrollGeometry.h"

using namespace scrollbar;

namespace {
ScrollInfo Info(int min, int max, int page, int pos, int track = -1) {
  ScrollInfo si;
  si.nMin = min, si.nMax = max, si.nPage = page, si.nPos = pos, si.nTrackPos = track;
  return si;
}
}  // namespace

TEST(ScrollGeometry, PartRectanglesOfAVerticalBar) {
  struct Case {
    const char* what;
    ScrollInfo si;
    int thickness, length;
    Span up, pageUp, thumb, pageDown, down;
  } cases[] = {
      // range 0..99, page 10 of 100: track 168, thumb 16, at the top.
      {"top", Info(0, 99, 10, 0), 16, 200, {0, 0, 16, 16}, {0, 16, 16, 16}, {0, 16, 16, 32},
       {0, 32, 16, 184}, {0, 184, 16, 200}},
      // the last position (99 - 10 + 1 = 90) puts the thumb at the track's end.
      {"end", Info(0, 99, 10, 90), 16, 200, {0, 0, 16, 16}, {0, 16, 16, 168}, {0, 168, 16, 184},
       {0, 184, 16, 184}, {0, 184, 16, 200}},
      // a drag's track position wins over the position.
      {"drag", Info(0, 99, 10, 0, 45), 16, 200, {0, 0, 16, 16}, {0, 16, 16, 92}, {0, 92, 16, 108},
       {0, 108, 16, 184}, {0, 184, 16, 200}},
      // a small page still gets a thumb of 14 pixels.
      {"min thumb", Info(0, 999, 1, 0), 16, 100, {0, 0, 16, 16}, {0, 16, 16, 16}, {0, 16, 16, 30},
       {0, 30, 16, 84}, {0, 84, 16, 100}},
      // a track of 13 pixels has no thumb.
      {"no thumb", Info(0, 99, 10, 0), 16, 45, {0, 0, 16, 16}, {0, 16, 16, 16}, {0, 16, 16, 16},
       {0, 16, 16, 29}, {0, 29, 16, 45}},
      // shorter than two thicknesses: no track, the arrows share the length.
      {"no track", Info(0, 99, 10, 0), 16, 30, {0, 0, 16, 15}, {0, 15, 16, 15}, {0, 15, 16, 15},
       {0, 15, 16, 15}, {0, 15, 16, 30}},
      // nothing to scroll (range 0): the thumb sits in the middle.
      {"range 0", Info(0, 9, 10, 0), 16, 200, {0, 0, 16, 16}, {0, 16, 16, 16}, {0, 16, 16, 184},
       {0, 184, 16, 184}, {0, 184, 16, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetPartRect(c.si, c.thickness, c.length, kLineUp), c.up);
    EXPECT_EQ(GetPartRect(c.si, c.thickness, c.length, kPageUp), c.pageUp);
    EXPECT_EQ(GetPartRect(c.si, c.thickness, c.length, kThumb), c.thumb);
    EXPECT_EQ(GetPartRect(c.si, c.thickness, c.length, kPageDown), c.pageDown);
    EXPECT_EQ(GetPartRect(c.si, c.thickness, c.length, kLineDown), c.down);
  }
}

TEST(ScrollGeometry, HitTestAndDrag) {
  const ScrollInfo si = Info(0, 99, 10, 0);
  EXPECT_EQ(HitTest(si, 16, 200, 5, 3), kLineUp);
  EXPECT_EQ(HitTest(si, 16, 200, 5, 20), kThumb);
  EXPECT_EQ(HitTest(si, 16, 200, 5, 100), kPageDown);
  EXPECT_EQ(HitTest(si, 16, 200, 5, 199), kLineDown);
  EXPECT_EQ(HitTest(si, 16, 200, 16, 100), kNone);
  EXPECT_EQ(HitTest(Info(0, 99, 10, 50), 16, 200, 5, 30), kPageUp);

  // 152 pixels of room for 90 positions.
  EXPECT_EQ(DragPosition(si, 16, 200, 0, 76), 45);
  EXPECT_EQ(DragPosition(si, 16, 200, 0, 1000), 90);
  EXPECT_EQ(DragPosition(si, 16, 200, 10, -1000), 0);
  // No room for the thumb to move: the position stays.
  EXPECT_EQ(DragPosition(Info(0, 9, 10, 0), 16, 200, 0, 50), 0);
}

TEST(ScrollGeometry, QtRangesAreWindowsRangesLessThePage) {
  struct Case {
    ScrollInfo win;
    QtRange qt;
  } cases[] = {
      {Info(0, 99, 10, 5), {0, 90, 10, 5}},
      // the settings page frame: range 0..180, page 80 -> last position 101
      {Info(0, 180, 80, 0), {0, 101, 80, 0}},
      {Info(0, 9, 10, 0), {0, 0, 10, 0}},
      {Info(0, 50, 0, 3), {0, 50, 0, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToQt(c.win), c.qt);
    const ScrollInfo back = FromQt(c.qt);
    EXPECT_EQ(back.nMin, c.win.nMin);
    EXPECT_EQ(back.nMax, c.win.nMax);
    EXPECT_EQ(back.nPage, c.win.nPage);
    EXPECT_EQ(back.nPos, c.win.nPos);
  }
}
