// Maps physical blocks to logical blocks of bound planes and back.
//
// A logical plane binds 2^(planeShift + bankShift + chipShift) physical
// planes: planes of one bank (multi-plane), the same plane of several banks
// of a chip (interleave) and the same position on several chips. A logical
// block is one block position across all of them; its members are numbered
// plane offset first, then bank offset, then chip offset.
//
// Physical numbering (the controller's): block = chip x BPC + bank x PB +
// blockInBank (PB = PhysicBlockOfBank, NB = BankOfChip, NP = PlaneOfBank,
// BPC = PB x NB). With NandFlashFlag 0x0040 a bank is NP contiguous ranges of
// PB / NP blocks; otherwise planes interleave by block % NP. The global index
// of a plane is plane + (bank + NB x chip) x NP.
//
// A small value object over a usable CFlash (not owned); callers build it
// on the stack. Shifts that bind more units than exist give no meaningful
// results.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/flash/Flash.h"

class CPlaneAddressMapper {
 public:
  CPlaneAddressMapper(CFlash* flash, int planeShift, int bankShift, int chipShift);

  // Shifts that come from outside (a saved result, the production record, a
  // flow file) are taken only within this range: none negative and at most
  // 2^kMaxBindShift units bound in all, far beyond any flash.
  static constexpr int kMaxBindShift = 8;
  static bool AreShiftsInRange(int planeShift, int bankShift, int chipShift) {
    return planeShift >= 0 && bankShift >= 0 && chipShift >= 0 && planeShift <= kMaxBindShift &&
           bankShift <= kMaxBindShift && chipShift <= kMaxBindShift &&
           planeShift + bankShift + chipShift <= kMaxBindShift;
  }

  uint16_t GetBindCount() const;
  int GetChipShift() const { return m_chipShift; }
  int GetPlaneShift() const { return m_planeShift; }
  int GetBankShift() const { return m_bankShift; }

  int GetChip(unsigned block) const;
  int GetBank(unsigned block) const;
  uint8_t GetPlane(unsigned block) const;
  // Global plane index of the block's plane.
  int GetPlaneIndex(int block) const;
  // The block at a position within a global plane.
  int MakePhysicalBlock(int blockInPlane, int planeIndex) const;

  int ToLogicalBlock(unsigned block) const;
  // Member 0 .. bind count - 1 of a logical block; -1 for shifts beyond the flash.
  int ToPhysicalBlock(unsigned logicalBlock, int member) const;

  // The usable physical blocks behind a logical plane, except those that
  // share a bit with addressMask; returns their number.
  int GetPhysicalBlocks(std::vector<int>& out, int logicalPlane, int addressMask) const;
  // The global plane indexes bound into a logical plane; returns their number.
  int GetPhysicalPlanes(int logicalPlane, std::vector<int>& out) const;
  // Block-address bits that carry plane, bank and chip; 0 when nothing is bound.
  uint16_t GetAddressMask() const;
  // The block number as the controller takes it in block lists.
  uint16_t GetDeviceBlock(uint16_t block) const { return block; }

  CFlash* m_pFlash;
  FlashSetting* m_pSetting;
  int m_planeShift;
  int m_bankShift;
  int m_chipShift;
  int m_chipCount;

 private:
  bool IsContiguous() const;
  int BlocksPerBank() const { return m_pSetting->PhysicBlockOfBank; }
  int BanksPerChip() const { return m_pSetting->BankOfChip; }
  int PlanesPerBank() const { return m_pSetting->PlaneOfBank; }
  int BlocksPerChip() const { return BlocksPerBank() * BanksPerChip(); }
  template <typename Visit>
  void ForEachBoundUnit(int logicalPlane, Visit visit) const;
};
