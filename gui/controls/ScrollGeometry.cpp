/*
 * Derives part rectangles, hit tests and drag positions from one calculation of the lengths, so
 * they agree with each other. Products of positions and pixels are taken in 64 bits, as they can
 * exceed an int.
 */
#include "gui/controls/ScrollGeometry.h"

#include <algorithm>
#include <cstdint>

namespace scrollbar {

// The distance between first and last position: 0..109 with page 10 gives 100.
static int Range(const ScrollInfo& si) { return si.nMax - si.nMin - si.nPage + 1; }

Lengths PartLengths(const ScrollInfo& si, int thickness, int length) {
  Lengths l{};
  l.track = std::max(0, length - 2 * thickness);
  l.thumb = 0;
  if (l.track > 13) {
    const std::int64_t span = static_cast<std::int64_t>(si.nMax) - si.nMin + 1;
    // The thumb takes the page's share of the track: page 10 of 110 on 100 pixels gives 9, raised
    // to 14.
    const std::int64_t prop = span > 0 ? static_cast<std::int64_t>(si.nPage) * l.track / span : l.track;
    l.thumb = static_cast<int>(std::clamp<std::int64_t>(prop, 14, l.track));
  }
  // A bar too short for a track is split between its arrows: length 20 at thickness 16 gives 10
  // each.
  l.arrow = l.track == 0 ? length / 2 : thickness;
  return l;
}

Span GetPartRect(const ScrollInfo& si, int thickness, int length, int part) {
  const Lengths l = PartLengths(si, thickness, length);
  const int range = Range(si);
  const int p = si.nTrackPos >= 0 ? si.nTrackPos : si.nPos;
  const int room = l.track - l.thumb;
  // With that thumb of 14, 86 pixels of room and 16-pixel arrows, position 50 of 0..100 puts the
  // top at 16 + 43 = 59.
  const int thumbTop =
      l.arrow + (range != 0 ? static_cast<int>(static_cast<std::int64_t>(p) * room / range) : room / 2);
  switch (part) {
    case kLineUp: return {0, 0, thickness, l.arrow};
    case kPageUp: return {0, l.arrow, thickness, thumbTop};
    case kThumb: return {0, thumbTop, thickness, thumbTop + l.thumb};
    case kPageDown: return {0, thumbTop + l.thumb, thickness, length - l.arrow};
    default: return {0, length - l.arrow, thickness, length};
  }
}

int HitTest(const ScrollInfo& si, int thickness, int length, int across, int along) {
  for (int part : {kLineUp, kLineDown, kPageUp, kPageDown, kThumb})
    if (GetPartRect(si, thickness, length, part).Contains(across, along)) return part;
  return kNone;
}

int LastPosition(const ScrollInfo& si) {
  return std::max(si.nMin, si.nMax - std::max(si.nPage - 1, 0));
}

int DragPosition(const ScrollInfo& si, int thickness, int length, int startPos, int delta) {
  const Lengths l = PartLengths(si, thickness, length);
  const int room = l.track - l.thumb;
  std::int64_t p = startPos;
  // The inverse of the thumb's placing: 43 pixels over a room of 86 move 50 positions. Without
  // room the start position stays.
  if (room != 0) p += static_cast<std::int64_t>(delta) * Range(si) / room;
  return static_cast<int>(std::clamp<std::int64_t>(p, si.nMin, LastPosition(si)));
}

QtRange ToQt(const ScrollInfo& si) {
  return {si.nMin, LastPosition(si), si.nPage, si.nPos};
}

ScrollInfo FromQt(const QtRange& qt) {
  ScrollInfo si;
  si.nMin = qt.minimum;
  si.nPage = qt.pageStep;
  // Page steps of 0 and 1 both leave the maximum unchanged, so ToQt gives back the same last
  // position.
  si.nMax = qt.maximum + std::max(qt.pageStep, 1) - 1;
  si.nPos = qt.value;
  return si;
}

}  // namespace scrollbar

