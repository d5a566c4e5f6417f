/*
 * Supplies ready-made flash settings and a bad-column context by value, so a test may change its
 * copy freely. Fields of the settings not assigned here are zero.
 */
#include "engine/tests/support/FlashFixtures.h"

namespace flashtest {

FlashSetting LargePageFlash() {
  FlashSetting s{};
  s.CellNum = 2;
  s.BankOfChip = 2;
  s.PhysicBlockOfBank = 1024;
  s.ValidBlockOfBank = 1000;
  s.PlaneOfBank = 2;
  s.ErasePageOfBlock = 256;
  s.ValidPageOfBlock = 256;
  s.PhysicPageOfBlock = 256;
  s.SectorOfPage = 32;
  s.PageBytes = 18336;
  s.ShapeCount = 2;
  return s;
}

FlashSetting SmallPageFlash(int blocks, int validBlocks, int banks, int planes) {
  FlashSetting s{};
  s.CellNum = 2;
  s.BankOfChip = static_cast<uint8_t>(banks);
  // Block counts are cut to 16 bits and banks and planes to 8, so 65,536 blocks would become 0.
  s.PhysicBlockOfBank = static_cast<uint16_t>(blocks);
  s.ValidBlockOfBank = static_cast<uint16_t>(validBlocks);
  s.PlaneOfBank = static_cast<uint8_t>(planes);
  s.ErasePageOfBlock = s.ValidPageOfBlock = s.PhysicPageOfBlock = 256;
  s.SectorOfPage = 16;
  s.PageBytes = 8640;
  s.ShapeCount = 1;
  return s;
}

BadColumnContext LargePageContext(int planes, int icVersion) {
  BadColumnContext c;
  c.planes = planes;
  c.pageBytes = 18336;
  c.shapes = 1;
  c.sectorOfPage = 32;
  // Both frame layouts fit the 18,336-byte page: 16 x 1,024 = 16,384 and 30 x 512 = 15,360.
  c.frames1K = 16;
  c.frames512 = 30;
  c.icVersion = icVersion;
  return c;
}

}  // namespace flashtest
