// The geometry of a skinned scroll bar, in the terms of a Windows scroll bar
// (SCROLLINFO: the maximum includes the page, so positions run from minimum
// to maximum - page + 1), and the conversion to and from a Qt scroll bar
// (whose maximum is the last position and whose page step is the page).
// Toolkit-free, so the rules are tested without widgets.
#pragma once

namespace scrollbar {

struct ScrollInfo {
  int nMin = 0;
  int nMax = 0;
  int nPage = 0;
  int nPos = 0;
  int nTrackPos = -1;  // thumb position during a drag, -1 otherwise
};

// Parts, numbered as the scroll codes they send.
enum Part { kLineUp = 0, kLineDown = 1, kPageUp = 2, kPageDown = 3, kThumb = 5, kNone = -1 };

// A rectangle along a vertical bar (x across, y along); right and bottom
// exclusive. Horizontal bars use it transposed.
struct Span {
  int left, top, right, bottom;
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const Span&) const = default;
};

// Track and thumb lengths: track = length - 2 x thickness (at least 0); no
// thumb on a track of 13 pixels or less, else at least 14 pixels.
struct Lengths {
  int track, thumb, arrow;
};
Lengths PartLengths(const ScrollInfo& si, int thickness, int length);

// The part's rectangle in bar coordinates of a vertical bar; the thumb sits
// at the track position while one is set (>= 0), else at the position.
Span GetPartRect(const ScrollInfo& si, int thickness, int length, int part);

// The first of the parts 0, 1, 2, 3, 5 that holds (across, along), else -1.
int HitTest(const ScrollInfo& si, int thickness, int length, int across, int along);

// The position a thumb drag gives after the mouse moved delta pixels along
// the bar since the drag began at startPos, limited to minimum..last.
int DragPosition(const ScrollInfo& si, int thickness, int length, int startPos, int delta);

// The last position a bar can take: maximum - page + 1 (maximum for a page of
// 0; never below minimum).
int LastPosition(const ScrollInfo& si);

// Qt <-> Windows terms. A Qt bar with minimum a, maximum b and page step p is
// the Windows bar minimum a, maximum b + p - 1, page p.
struct QtRange {
  int minimum, maximum, pageStep, value;
  bool operator==(const QtRange&) const = default;
};
QtRange ToQt(const ScrollInfo& si);
ScrollInfo FromQt(const QtRange& qt);

}  // namespace scrollbar
