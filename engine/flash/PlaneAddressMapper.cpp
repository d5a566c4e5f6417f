/*
 * Converts block numbers by division and remainder on the bank, chip and plane sizes, which are
 * read from the flash setting at each call; the shifts and the chip count are copied at
 * construction. GetPlaneIndex and MakePhysicalBlock work on single planes and ignore the shifts,
 * while the logical conversions and the two list functions group units by them. The two plane
 * layouts have to stay in step across all of these, since a block number made by one is taken
 * apart by another.
 */
#include "engine/flash/PlaneAddressMapper.h"

#include "engine/support/BitHelpers.h"

CPlaneAddressMapper::CPlaneAddressMapper(CFlash* flash, int planeShift, int bankShift, int chipShift)
    : m_pFlash(flash),
      m_pSetting(flash->m_pSetting),
      m_planeShift(planeShift),
      m_bankShift(bankShift),
      m_chipShift(chipShift),
      m_chipCount(flash->m_chipCount) {}

bool CPlaneAddressMapper::IsContiguous() const {
  return (m_pSetting->NandFlashFlag & kNandFlagContiguousPlanes) != 0;
}

// Shifts of 1, 1 and 0 bind 1 << 1 << 1 << 0 = 4 planes.
uint16_t CPlaneAddressMapper::GetBindCount() const {
  return static_cast<uint16_t>(1u << m_planeShift << m_bankShift << m_chipShift);
}

int CPlaneAddressMapper::GetChip(unsigned block) const {
  const unsigned perChip = static_cast<unsigned>(BlocksPerChip());
  return perChip ? static_cast<int>(block / perChip) : 0;
}

int CPlaneAddressMapper::GetBank(unsigned block) const {
  const unsigned perChip = static_cast<unsigned>(BlocksPerChip());
  const unsigned perBank = static_cast<unsigned>(BlocksPerBank());
  return perBank ? static_cast<int>(block % perChip / perBank) : 0;
}

uint8_t CPlaneAddressMapper::GetPlane(unsigned block) const {
  const unsigned planes = static_cast<unsigned>(PlanesPerBank());
  if (planes == 0) return 0;
  if (IsContiguous()) {
    // With 1024 blocks and 2 planes a bank, block 1700 is block 676 of its bank. Contiguous ranges
    // of 512 put it in plane 1, interleaving in plane 1700 % 2 = 0.
    const unsigned perPlane = static_cast<unsigned>(BlocksPerBank()) / planes;
    return static_cast<uint8_t>(perPlane ? block % static_cast<unsigned>(BlocksPerBank()) / perPlane : 0);
  }
  return static_cast<uint8_t>(block % planes);
}

int CPlaneAddressMapper::GetPlaneIndex(int block) const {
  const uint8_t chip = static_cast<uint8_t>(GetChip(static_cast<unsigned>(block)));
  const uint8_t bank = static_cast<uint8_t>(GetBank(static_cast<unsigned>(block)));
  const uint8_t plane = GetPlane(static_cast<unsigned>(block));
  return plane + (bank + BanksPerChip() * chip) * PlanesPerBank();
}

// Undoes GetPlaneIndex for a given position. With 2 banks a chip and 2 planes and 1024 blocks a
// bank, plane index 7 is chip 1, bank 1, plane 1, so its bank starts at 3 x 1024 = 3072. Position
// 10 is then block 3072 + 512 + 10 = 3594 when contiguous and 3072 + 1 + 20 = 3093 when
// interleaved.
int CPlaneAddressMapper::MakePhysicalBlock(int blockInPlane, int planeIndex) const {
  const int pb = BlocksPerBank(), nb = BanksPerChip(), np = PlanesPerBank();
  const int perChip = nb * np;
  if (perChip == 0) return -1;
  const int bankBase = (planeIndex % perChip / np + planeIndex / perChip * nb) * pb;
  const int plane = planeIndex % np;
  if (IsContiguous()) return blockInPlane + pb / np * plane + bankBase;
  return bankBase + plane + blockInPlane * np;
}

int CPlaneAddressMapper::ToLogicalBlock(unsigned block) const {
  const unsigned pb = static_cast<unsigned>(BlocksPerBank());
  const unsigned nb = static_cast<unsigned>(BanksPerChip());
  const unsigned np = static_cast<unsigned>(PlanesPerBank());
  if (pb == 0 || nb == 0 || np == 0) return -1;
  const unsigned chip = block / (pb * nb);
  const unsigned bank = block % (pb * nb) / pb;
  const unsigned b = block % pb;
  unsigned x;
  if (IsContiguous()) {
    // Bound planes fold onto one another: b / f is the plane, the shift drops its offset inside
    // the group, and the position in the plane is kept. With f = 512 and a plane shift of 1,
    // blocks 5 and 517 both give 5.
    const unsigned f = pb / np;
    x = b % f + f * ((b / f) >> m_planeShift);
  } else {
    x = b >> m_planeShift;
  }
  // The chip and bank groups in front add their own logical blocks. Offsets inside a group are
  // shifted out, so all members of one bind reach the same number.
  return static_cast<int>(x + (chip >> m_chipShift) * (((pb >> m_planeShift) * nb) >> m_bankShift) +
                          (bank >> m_bankShift) * (pb >> m_planeShift));
}

// The inverse of ToLogicalBlock: the logical block gives the chip, bank and
// plane groups and the position, the member gives the offsets inside them
// (plane first, then bank, then chip).
int CPlaneAddressMapper::ToPhysicalBlock(unsigned logicalBlock, int member) const {
  const int64_t pb = BlocksPerBank(), nb = BanksPerChip(), np = PlanesPerBank();
  if (pb == 0 || np == 0 || m_chipCount <= 0 || member < 0) return -1;
  const int64_t a = logicalBlock;
  const int64_t bound = int64_t{1} << (m_bankShift + m_planeShift);
  const int64_t perChip = int64_t{m_pFlash->m_totalBlocks} / m_chipCount / bound;  // logical blocks a chip group
  if (perChip == 0) return -1;
  const int64_t chipGroup = a / perChip;
  // Dividing by the planes bound within one chip leaves the chip offset. With all three shifts 1,
  // member 5 has chip offset 5 / 4 = 1, bank offset (5 >> 1) % 2 = 0 and plane offset 5 % 2 = 1.
  const int64_t mc = member / bound;
  const int64_t chip = mc + (chipGroup << m_chipShift);

  if (IsContiguous()) {
    const int64_t f = pb / np;
    const int64_t perBankGroup = pb >> m_planeShift;
    if (f == 0 || perBankGroup == 0) return -1;
    const int64_t r = a % perChip;
    const int64_t x = r % perBankGroup;
    const int64_t plane = ((x / f) << m_planeShift) + member % (int64_t{1} << m_planeShift);
    const int64_t bank = ((r / perBankGroup) << m_bankShift) + (member >> m_planeShift) % (int64_t{1} << m_bankShift);
    return static_cast<int>(chip * pb * nb + bank * pb + plane * f + x % f);
  }
  const int64_t c = int64_t{1} << m_planeShift;
  const int64_t d = int64_t{1} << m_bankShift;
  const int64_t perPlaneGroup = pb / c;
  if (perPlaneGroup == 0) return -1;
  // This bank number runs across chips, since chip * nb is already in it. With 2 chips, each one
  // bank of 1024 blocks and 2 planes, and a plane shift of 1, logical block 700 is position 188 of
  // chip 1, and its member 1 is block 1024 + 1 + 376 = 1401.
  const int64_t bank = member / c % d + a % perChip / perPlaneGroup * d + chip * nb;
  return static_cast<int>(pb * bank + member % c + a % perPlaneGroup * c);
}

// Calls visit(chip, bank, firstPlane) for every chip and bank whose planes
// are bound into the logical plane; the planes are firstPlane ..
// firstPlane + 2^planeShift - 1.
template <typename Visit>
void CPlaneAddressMapper::ForEachBoundUnit(int logicalPlane, Visit visit) const {
  // Shifts that bind more planes or banks than exist leave no group, and nothing is visited.
  const int planesPerGroup = PlanesPerBank() >> m_planeShift;
  const int banksPerGroup = BanksPerChip() >> m_bankShift;
  if (planesPerGroup <= 0 || banksPerGroup <= 0 || logicalPlane < 0) return;
  // With 2 banks of 4 planes and a plane shift of 1, a chip group has 4 logical planes; logical
  // plane 7 is chip group 1, bank group 1, plane group 1, so firstPlane is 2.
  const int chipGroup = logicalPlane / (banksPerGroup * planesPerGroup);
  const int bankGroup = logicalPlane % (banksPerGroup * planesPerGroup) / planesPerGroup;
  const int planeGroup = logicalPlane % planesPerGroup;
  for (int chip = chipGroup << m_chipShift; chip < (chipGroup + 1) << m_chipShift; ++chip) {
    if (chip >= m_chipCount) break;  // never list blocks of chips that are not fitted
    for (int bank = bankGroup << m_bankShift; bank < (bankGroup + 1) << m_bankShift && bank < BanksPerChip(); ++bank) {
      visit(chip, bank, planeGroup << m_planeShift);
    }
  }
}

int CPlaneAddressMapper::GetPhysicalBlocks(std::vector<int>& out, int logicalPlane, int addressMask) const {
  out.clear();
  const int pb = BlocksPerBank(), np = PlanesPerBank(), valid = m_pSetting->ValidBlockOfBank;
  const int bound = 1 << m_planeShift;
  ForEachBoundUnit(logicalPlane, [&](int chip, int bank, int firstPlane) {
    const int base = chip * BlocksPerChip() + bank * pb;
    auto add = [&](int block) {
      if ((block & addressMask) == 0) out.push_back(block);
    };
    if (IsContiguous()) {
      const int f = pb / np;
      for (int p = firstPlane; p < firstPlane + bound && p < np; ++p) {
        for (int l = p * f; l < (p + 1) * f; ++l) {
          // Contiguous planes are tested block by block, so a plane that runs past the valid part
          // still lists its valid blocks.
          if (l % pb < valid) add(base + l);
        }
      }
    } else {
      // A group of bound blocks is usable only when its last block is, so
      // that no block past the valid part of the bank is listed.
      for (int s = firstPlane; s < pb; s += np) {
        // With 1021 valid blocks and pairs of planes, block 1020 is left out too, because its
        // partner 1021 is not valid.
        if ((s + bound - 1) % pb >= valid) continue;
        for (int m = 0; m < bound; ++m) add(base + s + m);
      }
    }
  });
  return static_cast<int>(out.size());
}

int CPlaneAddressMapper::GetPhysicalPlanes(int logicalPlane, std::vector<int>& out) const {
  out.clear();
  const int bound = 1 << m_planeShift;
  ForEachBoundUnit(logicalPlane, [&](int chip, int bank, int firstPlane) {
    for (int p = firstPlane; p < firstPlane + bound; ++p) out.push_back((BanksPerChip() * chip + bank) * PlanesPerBank() + p);
  });
  return static_cast<int>(out.size());
}

uint16_t CPlaneAddressMapper::GetAddressMask() const {
  if (GetBindCount() == 1) return 0;
  const int pb = BlocksPerBank(), nb = BanksPerChip(), np = PlanesPerBank();
  // Once anything is bound, the mask covers all planes, banks and chips, not just the bound ones.
  // With 1024 blocks, 2 planes, 2 banks and 2 chips, the bank bit is 0x400 and the chip bit 0x800;
  // the plane bit is 0x200 when contiguous and 0x001 when interleaved.
  const unsigned planeBits = IsContiguous() ? static_cast<unsigned>(np - 1) << CeilLog2(np ? pb / np : 0)
                                            : static_cast<unsigned>(np - 1);
  const unsigned bankBits = static_cast<unsigned>(nb - 1) << CeilLog2(pb);
  const unsigned chipBits = static_cast<unsigned>(m_chipCount - 1) << CeilLog2(pb * nb);
  return static_cast<uint16_t>(planeBits | bankBits | chipBits);
}
