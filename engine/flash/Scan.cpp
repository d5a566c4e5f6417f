// The scan driver's set-up: blocks and groups, the scan flag word, the
// scan-group records and every buffer downloaded before the reads, and Run.
// The reads and their replies are in ScanReads.cpp, the result analyses in
// ScanResults.cpp.
#include "engine/flash/Scan.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/LogFile.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnLayout.h"
#include "engine/flash/BadColumnTable.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/ScanInternal.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"
#include "engine/support/BitHelpers.h"

namespace {

constexpr uint32_t kShuffleSeed = 22653821;  // 0x159AB7D: the order every run uses
// One download of the block list: 64 entries of two bytes fill the 128 bytes of kListBytes. Run
// also divides this number by the bind count to size its chunks, so the two constants must change
// together.
constexpr int kListEntries = 64;
constexpr int kListBytes = 128;
// The fixed part of the parameter block; its last field is the word at offset 396, and the
// scan-group records start right behind it.
constexpr int kParamBlockBytes = 398;
constexpr int kExtraEntries = 64;  // entries 64.. lie under the block list at offset 128
// The bitmap is used either as two halves of 128 bytes, SLC first and normal at 128, or as two
// slots of 256 bytes, one per plane, each halved in the same way.
constexpr int kBitmapBytes = 512;
constexpr int kBitmapHalf = 128;
constexpr int kBitmapSlot = 256;
constexpr int kNandParamBytes = 56;
// With wide records the parameter block starts at 0x37DC and may grow up to the bitmap at 0x3B9C,
// which is 960 bytes. Less the 398 fixed bytes, 562 remain, room for 40 records of 14 bytes (560).
// A longer fixed part or record lowers this limit.
constexpr int kRecordsBeforeBitmap = (0x3B9C - 0x37DC - kParamBlockBytes) / 14;  // 40
constexpr uint16_t kBitmapAddress = 0x3B9C;
// kMaskBlockSecond is kMaskNormal + 192 (0x3E88 + 0xC0 = 0x3F48), the same place
// DownloadScanPageMask fills at offset 192 of its 256-byte block. Moving one of them means moving
// the other.
constexpr uint16_t kMaskNormal = 0x3E88, kMaskSlc = 0x3F08, kMaskBlockSecond = 0x3F48;
constexpr uint16_t kNandParamAddress = 0x379C;
constexpr uint16_t kEnableWordAddress = 0x24;
// The two areas adjoin: 0x33A8 + 68 = 0x33EC. An SLC record longer than kRetrySlcBytes would run
// into the normal one.
constexpr uint16_t kRetrySlcAddress = 0x33A8, kRetryAddress = 0x33EC;
constexpr int kRetrySlcBytes = 68, kRetryBytes = 344;

// The scan flag word of each scan type: bits added, bits cleared after, and
// which settings bits the type takes.
struct ScanTypeFlags {
  uint16_t add;
  // Taken away after the row's own bits and the settings bits, so it wins over both. It also
  // reaches the base bit 0x4000, which is how types 3 and 4 end up without it.
  uint16_t clear;
  bool eraseBeforeWrite;  // "EraseBeforeWrite" bit 0 adds 0x0001
  bool eraseAfterRead;    // "EraseAfterRead" bit 0 adds 0x0020
  bool compare;           // "CompareMode" non-zero adds 0x0080
  bool planeRetry;        // flagB adds 0x0040
};
// Indexed directly by the scan type in SetScanFlag, so the position of a row is its type number
// and a new type belongs at the end. A type outside the table gets none of these bits.
constexpr ScanTypeFlags kScanTypes[] = {
    /* 0 */ {0x0004, 0, true, false, true, true},
    /* 1 */ {0x0004 | 0x0008, 0, true, false, true, true},
    /* 2 */ {0x0010, 0, false, true, true, false},
    /* 3 */ {0x0010 | 0x0100, 0x4000, false, false, false, false},
    /* 4 */ {0x0010 | 0x0080, 0x4000, false, false, false, false},
    /* 5 */ {0x0001 | 0x0004 | 0x1000, 0, false, false, true, false},
    /* 6 */ {0x0004, 0x0001 | 0x0040, false, false, false, false},
    /* 7 */ {0x0010, 0x0020 | 0x0080, false, false, false, false},
    /* 8 */ {0x0001 | 0x0004 | 0x8000, 0, false, false, true, true},
    /* 9 */ {0x0010 | 0x1000, 0x0001 | 0x0004 | 0x0020, false, false, false, false},
    /* 10 */ {0x0010, 0x0020, false, false, true, false},
    /* 11 */ {0x2000 | 0x0010, 0x0020 | 0x0080, false, false, false, false},
};

// Stores the low 16 bits, high byte first: 0x1234 becomes 12 34. Higher bits are dropped without
// notice, so callers keep their values within 16 bits.
void PutBe(uint8_t* p, int value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

}  // namespace

using namespace scan_internal;

// Accepts a null entry or a missing flash model; both masks are then empty. Otherwise the page
// mask starts with no page selected and SetPageMask has to fill it before a run. SetScanFlag later
// overwrites the reliable setting given here.
CScan::CScan(CEntry* entry, int reliable) : m_pEntry(entry), m_reliable(reliable != 0 ? 1 : 0) {
  const CFlash* flash = entry != nullptr ? entry->GetFlash() : nullptr;
  const int maskBytes = flash != nullptr ? flash->m_pageMaskBytes : 0;
  m_pageMask.assign(static_cast<size_t>(maskBytes), 0);
  m_planeBitmap.assign(static_cast<size_t>(flash != nullptr ? flash->m_planeMaskBytes : 0), 0);
  if (entry != nullptr && entry->GetPreScanLink() != nullptr)
    m_pBadColumnAnalyzer = entry->GetPreScanLink()->GetBadColumnAnalyzer();
}

CScan::~CScan() = default;

// At least 1, also without a mapper, because Run and BuildScanGroups divide by it. A result of 1
// means that the entries of m_groups are plain block numbers; above 1 they are logical blocks
// which the mapper resolves into members.
int CScan::BindCount() const { return m_pMapper != nullptr ? std::max<int>(1, m_pMapper->GetBindCount()) : 1; }

// Turns a list of physical blocks into m_groups and returns the group count, or -1. The first
// block left names a logical block, and all members of that block must then be found in the list
// and are removed. If blocks 10 and 11 form logical block 5, {10, 11} becomes {5}, while {10}
// alone fails. Groups follow the order in which their first block appears.
int CScan::GroupBlocks(std::vector<int>& blocks) {
  m_groups.clear();
  const int n = BindCount();
  if (n == 1) {
    m_groups = blocks;
    return static_cast<int>(m_groups.size());
  }
  std::vector<int> left = blocks;
  while (!left.empty()) {
    const int logical = m_pMapper->ToLogicalBlock(static_cast<unsigned>(left.front()));
    for (int j = 0; j < n; ++j) {
      const int member = m_pMapper->ToPhysicalBlock(static_cast<unsigned>(logical), j);
      auto it = std::find(left.begin(), left.end(), member);
      if (member < 0 || it == left.end()) {
        AddEntryError(m_pEntry, SCAN_HERE, "GroupBlocks: block %d of logical block %d is not in the list", member,
                      logical);
        // An empty group list makes Run refuse to start, so a half-grouped list cannot be scanned
        // after this failure.
        m_groups.clear();
        return -1;
      }
      left.erase(it);
    }
    m_groups.push_back(logical);
  }
  return static_cast<int>(m_groups.size());
}

// Sets what is scanned: the mapper, the planes touched and the block groups. The mapper has to be
// stored before GroupBlocks, which reads the bind count from it. The cached bad-column bitmap goes
// too, since it was built for the planes of the previous list. Returns the number of groups, or -1
// when a bound block is incomplete.
int CScan::SetScanBlocks(std::vector<int> blocks, CPlaneAddressMapper* mapper, int shuffle, int options) {
  m_pMapper = mapper;
  m_options = options;
  m_bitmapCache.clear();
  m_bitmapCacheCount = -1;
  std::fill(m_planeBitmap.begin(), m_planeBitmap.end(), 0);
  const IFlashModelLink* flash = m_pEntry != nullptr ? m_pEntry->GetFlashLink() : nullptr;
  for (int b : blocks) {
    // One bit per plane, bit 0 of byte 0 being plane 0; plane 10 sets bit 2 of byte 1. Without a
    // flash link every block counts as plane 0, and a plane beyond the bitmap is left out without
    // an error.
    const int plane = flash != nullptr ? flash->GetPlaneIndex(b) : 0;
    if (plane >= 0 && plane / 8 < static_cast<int>(m_planeBitmap.size()))
      m_planeBitmap[static_cast<size_t>(plane / 8)] |= static_cast<uint8_t>(1u << (plane % 8));
  }
  if (GroupBlocks(blocks) < 0) return -1;
  if (shuffle != 0) {
    // A generator of this scan only: the order does not depend on other
    // drives scanning at the same time.
    std::minstd_rand generator(kShuffleSeed);
    // Swaps each position from the end with a random one at or before it. Groups are moved as a
    // whole, so the members of a bound block stay together. Lists of zero or one group skip the
    // loop.
    for (size_t i = m_groups.size(); i > 1; --i) {
      const size_t j = static_cast<size_t>(generator() % i);
      std::swap(m_groups[i - 1], m_groups[j]);
    }
  }
  return static_cast<int>(m_groups.size());
}

// The block list is copied, but the page mask is kept as a pointer: the caller's buffer must stay
// alive and as long as the scan's own page mask until the run is over. A null for either argument
// switches the extra blocks off again.
void CScan::SetExtraBlocks(std::vector<int>* blocks, uint8_t* pageMask) {
  if (blocks != nullptr && pageMask != nullptr) {
    m_extraBlocks = *blocks;
    m_extraPageMask = pageMask;
    m_scanFlag |= 0x1000;
  } else {
    m_extraBlocks.clear();
    m_extraPageMask = nullptr;
    m_scanFlag &= static_cast<uint16_t>(~0x1000);
  }
}

// Builds the flag word from scratch: base bits, the type's table row, the settings, then the flags
// that hold for every type. For type 0 with erase-before-write, compare mode and flagB on and the
// rest 0, the result is 0x4000 + 0x0004 + 0x0001 + 0x0080 + 0x0040 = 0x40C5. Run and
// BuildScanGroups still change bits 0x0800 and 0x0400 afterwards.
void CScan::SetScanFlag(int type, int flagA, int flagB, int slc, int flagC, int option, int extraArg) {
  const UserSetting* us = m_pEntry->GetUserSetting();
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  uint16_t flag = static_cast<uint16_t>(0x4000 | (option & 1) << 1);
  if (type >= 0 && type < static_cast<int>(std::size(kScanTypes))) {
    const ScanTypeFlags& t = kScanTypes[type];
    flag |= t.add;
    if (t.eraseBeforeWrite && us != nullptr && (us->EraseBeforeWrite & 1) != 0) flag |= 0x0001;
    if (t.eraseAfterRead && us != nullptr && (us->EraseAfterRead & 1) != 0) flag |= 0x0020;
    if (t.compare && us != nullptr && us->CompareMode != 0) flag |= 0x0080;
    // One bit: a retry value above 1 must not reach the neighbouring bits.
    if (t.planeRetry && flagB != 0) flag |= 0x0040;
    // Must follow the settings bits above, which it may cancel, and precede the flags below, which
    // a table row cannot cancel.
    flag &= static_cast<uint16_t>(~t.clear);
  }
  if (flagA != 0) flag |= 0x0200;
  if (slc != 0 && fs != nullptr && ((fs->NandFlashFlag & kNandFlagWordLine) != 0 || (fs->ExtFlag & 0x80000) != 0))
    flag |= 0x0800;
  // Bit 0x0200 does not go together with 0x0004, so flagA has no effect on types whose row leaves
  // 0x0004 set.
  if ((flag & 0x0004) != 0) flag &= static_cast<uint16_t>(~0x0200);
  // flagC alone decides bit 0x0100, whatever the table row added.
  flag = static_cast<uint16_t>((flag & ~0x0100) | (flagC != 0 ? 0x0100 : 0));
  // Bits set by SetExtraBlocks survive a later flag choice.
  if (!m_extraBlocks.empty() && m_extraPageMask != nullptr) flag |= 0x1000;
  m_scanFlag = flag;
  m_reliable = slc != 0 ? 1 : 0;
  m_scanType = type;
  m_extraArg = extraArg;
  // Only type 10 has a retry maximum of 1; Run then starts the result buffer from 0 instead of
  // 0xFF.
  m_retryMax = type == 10 ? 1 : 0;
}

// Copies as many bytes as the flash model's page mask has, so the source must be at least that
// long. A null pointer keeps the mask set before.
void CScan::SetPageMask(const uint8_t* pageMask) {
  if (pageMask != nullptr) std::memcpy(m_pageMask.data(), pageMask, m_pageMask.size());
}

void CScan::SetEcc(int normalEccBytes, int slcEccBytes) {
  m_normalEccBytes = normalEccBytes;
  m_slcEccBytes = slcEccBytes;
  // Bit 1 stands for normal-mode ECC and bit 0 for SLC-mode ECC: 2 is normal only, 1 is SLC only,
  // 3 is both. The group builder and the parameter block choose their frame counts and buffer
  // addresses by this value.
  m_eccMode = (normalEccBytes != 0 ? 2 : 0) | (slcEccBytes != 0 ? 1 : 0);
}

void CScan::SetPageMaskAndEcc(const uint8_t* pageMask, int normalEccBytes, int slcEccBytes) {
  SetPageMask(pageMask);
  SetEcc(normalEccBytes, slcEccBytes);
}

// The lists are not copied, so they must outlive the scan. DownloadBadColumnBitmap notices only a
// changed number of planes, so after lists have been edited in place this method has to be called
// again to drop the cached bitmap.
void CScan::SetBadColumnSource(BadColumnSet* lists) {
  m_bitmapCache.clear();
  m_bitmapCacheCount = -1;
  m_pBadColumnLists = lists;
  if (m_pEntry->GetPreScanLink() != nullptr)
    m_pBadColumnAnalyzer = m_pEntry->GetPreScanLink()->GetBadColumnAnalyzer();
}

// A record set here takes the place of the stored retry table in DownloadRetry. A length of zero
// or less leaves it empty, which brings the stored table back.
void CScan::SetRetryData(const uint8_t* data, int length, int steps) {
  m_pRetryData.assign(data, data + std::max(0, length));
  m_retryDataLength = std::max(0, length);
  m_retrySteps = steps;
}

// Lists the blocks in scan order, after any shuffle, with the members of a group side by side:
// groups {5, 3} with two members give 5/0, 5/1, 3/0, 3/1. DownloadScanBlocks sends them in this
// same order.
int CScan::GetPhysicalBlocks(std::vector<int>& out) const {
  out.clear();
  const int n = BindCount();
  for (int g : m_groups)
    for (int j = 0; j < n; ++j) out.push_back(n == 1 ? g : m_pMapper->ToPhysicalBlock(static_cast<unsigned>(g), j));
  return static_cast<int>(out.size());
}

// A plane number set in m_planeSn holds for every member. Otherwise the first group stands for the
// whole scan: its member block is split into chip, bank and plane. With 1024 blocks per bank, 2
// banks and 2 interleaved planes, block 3075 is chip 1, bank 1, block 3 of the bank and so plane
// 1, which gives (2 * 1 + 1) * 2 + 1 = 7.
int CScan::ScannedPlane(int member) const {
  if (m_planeSn >= 0) return m_planeSn;
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int n = BindCount();
  const int first = m_groups.empty() ? 0 : m_groups.front();
  const int block = n == 1 ? first : m_pMapper->ToPhysicalBlock(static_cast<unsigned>(first), member);
  // The controller's plane number: (banks of the chip before this one + bank) x planes + plane.
  const int blocksPerBank = std::max<int>(1, fs.PhysicBlockOfBank);
  const int banks = std::max<int>(1, fs.BankOfChip);
  const int planes = std::max<int>(1, fs.PlaneOfBank);
  const int chip = block / (blocksPerBank * banks);
  const int bank = block / blocksPerBank % banks;
  const int inBank = block % blocksPerBank;
  // With contiguous planes a bank may not divide evenly. At 1000 blocks and 3 planes a plane has
  // 333 blocks, and block 999 would come out as plane 3; the minimum keeps it in the last plane,
  // 2.
  const int plane = (fs.NandFlashFlag & kNandFlagContiguousPlanes) != 0 ? std::min(planes - 1, inBank / std::max(1, blocksPerBank / planes))
                                                                          : inBank % planes;
  return (banks * chip + bank) * planes + plane;
}

// One shape after another: without lists one valid group per shape; with
// them the usable column runs of the plane's lists as valid groups and the
// columns between them as invalid ones.
void CScan::BuildShapeGroups(int plane, std::vector<GroupRecord>& records, bool withLists) {
  const CFlash& flash = *m_pEntry->GetFlash();
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int shapes = std::max<int>(1, fs.ShapeCount);
  const int shapeBytes = flash.m_nShapePageSize;
  int length = shapeBytes;
  // Shortens only the whole-shape group used without lists; groups made from the column lists keep
  // their own lengths.
  if (length % 2 != 0 && flash.NeedsEvenLength()) --length;
  // Field "1K" counts 1 KiB (normal-mode) frames, field "512" 512-byte
  // (SLC-mode) frames of the group.
  int oneK = 0, halfK = 0;
  // In SLC-only mode the page is counted in 512-byte frames alone. The other modes count 1 KiB
  // frames, and mode 3 derives the 512-byte count from them.
  if (m_eccMode == 1) {
    halfK = flash.GetFrameCount(1) / shapes;
  } else {
    oneK = flash.GetFrameCount(2) / shapes;
    if ((m_eccMode & 1) != 0) halfK = CalcDoubledCount(oneK * shapes, shapes) / shapes;
  }
  // Stays null when the plane lies outside the lists or has none. Each shape of such a plane is
  // then taken as one fully usable group.
  const CBadColumnPlane* lists = nullptr;
  if (withLists && m_pBadColumnLists != nullptr && plane >= 0 && plane < static_cast<int>(m_pBadColumnLists->size()))
    lists = (*m_pBadColumnLists)[static_cast<size_t>(plane)].get();
  // These counters run across all shapes of one plane but start again for the next bound member,
  // so frame indexes and bitmap offsets are relative to the member.
  int oneKIndex = 0, halfKIndex = 0, group = 0;
  for (int s = 0; s < shapes; ++s) {
    auto add = [&](int start, int len, int k1, int k512, bool valid, int tableOffset, int bitmapOffset) {
      GroupRecord r;
      // Bit 15 marks every group after the first of this plane, which leaves 15 bits for the
      // column. Readers of start must mask with 0x7FFF.
      r.start = start | (group > 0 ? 0x8000 : 0);
      r.length = len;
      r.realLength = len;
      r.oneKFrames = valid ? k1 : 0;
      r.halfKFrames = valid ? k512 : 0;
      r.valid = valid;
      // Seven bits, because the record byte that carries the plane uses its top bit for the valid
      // flag.
      r.plane = plane & 0x7F;
      r.oneKIndex = oneKIndex;
      r.halfKIndex = halfKIndex;
      r.tableOffset = tableOffset;
      r.bitmapOffset = bitmapOffset;
      // Only valid groups take up frame numbers, so the indexes stay gapless across bad columns.
      // The record above has already stored the index of its own first frame.
      if (valid) {
        for (int k = 0; k < k1; ++k) m_oneKFrameIndexes.push_back(oneKIndex + k);
        for (int k = 0; k < k512; ++k) m_halfKFrameIndexes.push_back(halfKIndex + k);
        oneKIndex += k1;
        halfKIndex += k512;
      }
      records.push_back(r);
      ++group;
    };
    const CBadColumnList* list =
        lists != nullptr && s < static_cast<int>(lists->m_shapes.size()) ? &lists->m_shapes[static_cast<size_t>(s)] : nullptr;
    if (list == nullptr) {
      add(0, length, oneK, halfK, true, 0xFFFF, 0xFFFF);
      continue;
    }
    // Runs of valid frames of the current layout are the usable ranges.
    const auto& frames = list->m_frames;
    // column is where the last usable run ended; a later run that starts beyond it leaves a gap.
    // Usable frames covering 0 to 2200 and then 2300 to 3400 give a valid group at 0, an invalid
    // one of 100 bytes at 2200 and a valid one of 1100 bytes at 2300.
    int column = 0, end = 0;
    bool any = false;
    for (size_t i = 0; i < frames.size();) {
      if (frames[i].m_nValid == 0) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < frames.size() && frames[j].m_nValid != 0) ++j;
      const int start = frames[i].m_nStart;
      end = frames[j - 1].m_nStart + frames[j - 1].m_nLength;
      // The gap goes in first because it takes a group number of its own; the table lookup below
      // passes the number that the usable run is about to get.
      if (start > column) add(column, start - column, 0, 0, false, 0xFFFF, 0xFFFF);
      // The 512-byte frames come from their own layout, which need not line up with the 1 KiB
      // frames, so one belongs to the run in which it starts.
      int k512 = 0;
      for (const CBadColumnFrame& f : list->m_secondFrames)
        if (f.m_nValid != 0 && f.m_nStart >= start && f.m_nStart < end) ++k512;
      const int table = m_pBadColumnAnalyzer != nullptr
                            ? m_pBadColumnAnalyzer->GetPlaneEntries(plane, group, start, m_planeBitmap.data(),
                                                                    m_pBadColumnLists)
                            : 0xFFFF;
      // The bitmap offset counts four bytes for each frame already placed, so with three frames
      // before this group it is 12. It is worked out before add moves the indexes on.
      add(start, end - start, (m_eccMode & 2) != 0 ? static_cast<int>(j - i) : 0, (m_eccMode & 1) != 0 ? k512 : 0,
          true, table, 4 * (oneKIndex + halfKIndex));
      any = true;
      column = end;
      i = j;
    }
    if (!any) {
      // A shape without a usable frame still gets one invalid record over its full size, which
      // uses up a group number.
      add(0, shapeBytes, 0, 0, false, 0xFFFF, 0xFFFF);
    } else if ((fs.ExtFlag & 0x1) != 0 && end < shapeBytes) {
      add(end, shapeBytes - end, 0, 0, false, 0xFFFF, 0xFFFF);
    }
  }
}

// Collects the records of all bound members. The first pass uses the bad-column lists; if they
// leave no valid group, a second pass treats every shape as usable. As a side effect it sets the
// frame counts per page and bit 0x0400 of the scan flag.
bool CScan::BuildScanGroups(std::vector<GroupRecord>& records) {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int n = BindCount();
  bool withLists = m_pBadColumnLists != nullptr && !m_pBadColumnLists->empty();
  for (int pass = 0; pass < 2; ++pass) {
    // BuildShapeGroups only appends, so the records and frame indexes of a first pass must be gone
    // before the second.
    records.clear();
    m_oneKFrameIndexes.clear();
    m_halfKFrameIndexes.clear();
    for (int j = 0; j < n; ++j) BuildShapeGroups(ScannedPlane(j), records, withLists);
    const bool anyValid = std::any_of(records.begin(), records.end(), [](const GroupRecord& r) { return r.valid; });
    if (anyValid || !withLists) break;
    withLists = false;  // no usable column at all: scan as without lists
  }
  if (withLists) {
    m_scanFlag |= 0x0400;
  } else if ((fs.NandFlashFlag & kNandFlagWordLine) != 0) {
    m_scanFlag |= 0x0400;
  } else {
    m_scanFlag &= static_cast<uint16_t>(~0x0400);
  }
  // Frames per page: one member's share.
  m_oneKFrames = static_cast<int>(m_oneKFrameIndexes.size()) / n;
  m_halfKFrames = static_cast<int>(m_halfKFrameIndexes.size()) / n;
  // Invalid groups are kept only for flash with this flag bit. They can go after the counting,
  // since they carry no frames.
  if ((fs.ExtFlag & 0x1) == 0)
    records.erase(std::remove_if(records.begin(), records.end(), [](const GroupRecord& r) { return !r.valid; }),
                  records.end());
  return !records.empty();
}

// Builds one block of 398 fixed bytes followed by the group records and sends it in a single
// download. Records take 14 bytes from controller version 2 on and 9 bytes before. Fields not set
// below go out as 0. Returns 1, or 0 when a check or the download fails.
int CScan::DownloadScanFlag() {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const UserSetting& us = *m_pEntry->GetUserSetting();
  const CFlash& flash = *m_pEntry->GetFlash();
  const int ic = m_pEntry->GetIcVersion();
  const bool wide = ic >= 2;
  const int n = BindCount();
  std::vector<GroupRecord> records;
  if (!BuildScanGroups(records)) {
    m_pEntry->SetError(FailureCode::PackageOrScanFailed);
    AddEntryError(m_pEntry, SCAN_HERE, "empty scan group table");
    return 0;
  }
  // More records than the room before the bitmap would overwrite it; more
  // than a byte counts cannot be told to the controller.
  const int room = wide ? kRecordsBeforeBitmap : 255;
  if (static_cast<int>(records.size()) > room) {
    AddEntryError(m_pEntry, SCAN_HERE, "%d scan groups, the controller has room for %d", static_cast<int>(records.size()),
                  room);
    return 0;
  }
  m_groupCount = static_cast<int>(records.size());
  const int recordBytes = wide ? 14 : 9;
  std::vector<uint8_t> block(static_cast<size_t>(kParamBlockBytes + recordBytes * m_groupCount), 0);
  if ((m_scanFlag & 0x1000) != 0) {
    // Entries from 64 on would lie under the block list written at offset 128.
    if (static_cast<int>(m_extraBlocks.size()) * n > kExtraEntries) {
      AddEntryError(m_pEntry, SCAN_HERE, "%d extra blocks of %d members: more than %d entries",
                    static_cast<int>(m_extraBlocks.size()), n, kExtraEntries);
      return 0;
    }
    for (size_t i = 0; i < m_extraBlocks.size(); ++i)
      for (int j = 0; j < n; ++j) {
        const int member = n == 1 ? m_extraBlocks[i] : m_pMapper->ToPhysicalBlock(static_cast<unsigned>(m_extraBlocks[i]), j);
        // The members of one extra block are neighbours: with two members, member 1 of extra block
        // 3 is entry 2 * 3 + 1 = 7, at byte 14.
        PutBe(&block[2 * (n * i + static_cast<size_t>(j))], member);
      }
  }
  PutBe(&block[384], static_cast<int>(fs.PageBytes & 0xFFFF));
  PutBe(&block[386], m_extraParam);
  block[388] = static_cast<uint8_t>(m_slcEccBytes);
  block[389] = static_cast<uint8_t>(m_normalEccBytes);
  block[390] = static_cast<uint8_t>(m_groupCount);
  // Read from the flag word and not from m_reliable, so Run has to settle bit 0x0800 before this
  // method is called.
  const int reliableFlag = (m_scanFlag & 0x0800) != 0 ? 1 : 0;
  // A percentage of the correctable bit errors, rounded down: a limit of 40 at 80 percent gives
  // 32, and 7 at 50 percent gives 3. It has to fit one byte.
  auto threshold = [&](int parityBytes) {
    const int limit = CalcErrorBitLimit(ParityBytesToEccLevel(parityBytes), us.EccLevel, reliableFlag, fs.CellNum);
    return static_cast<uint8_t>(limit * us.ScanRetryEccLimitPercent / 100);
  };
  if ((m_eccMode & 2) != 0) block[391] = threshold(m_normalEccBytes);
  if ((m_eccMode & 1) != 0) block[392] = threshold(m_slcEccBytes);
  block[393] = fs.ShapeCount > 1 ? 1 : 0;
  const int reserved = m_pEntry->GetReservedRamAddress();
  // The word at 394 belongs to SLC data and the one at 396 to normal data. A single mode uses the
  // reserved RAM for itself; with both, normal data keeps the reserved RAM and SLC data gets its
  // own buffer address.
  if (m_eccMode == 3) PutBe(&block[394], m_slcBufferAddress);
  if (m_eccMode == 1) PutBe(&block[394], reserved);
  if ((m_eccMode & 2) != 0) PutBe(&block[396], reserved);

  for (size_t i = 0; i < records.size(); ++i) {
    const GroupRecord& r = records[i];
    uint8_t* p = &block[kParamBlockBytes + recordBytes * i];
    if (wide && (r.start & 0x7FFF) + r.length > flash.m_nShapePageSize) {
      // A group longer than its shape would make the controller count
      // columns of the next shape: the scan fails instead.
      AddEntryError(m_pEntry, SCAN_HERE, "BadColumn超了: group %d of %d bytes from %d in a shape of %d",
                    static_cast<int>(i), r.length, r.start & 0x7FFF, flash.m_nShapePageSize);
      return 0;
    }
    PutBe(p, r.start);
    PutBe(p + 2, r.length);
    // Both layouts start with column and length. The wide one goes on with the real length and the
    // table and bitmap offsets and leaves its last byte 0; the narrow one has no room for those
    // and carries the frame indexes instead.
    if (wide) {
      PutBe(p + 4, r.realLength);
      PutBe(p + 6, r.tableOffset);
      PutBe(p + 8, r.bitmapOffset);
      p[10] = static_cast<uint8_t>(r.oneKFrames);
      p[11] = static_cast<uint8_t>(r.halfKFrames);
      p[12] = static_cast<uint8_t>((r.valid ? 0x80 : 0) | r.plane);
      LogMp(m_pEntry, 1, "ScanGroup %d, StartColumn:%d, ByteLenth:%d, RealByteLenth:%d, 1kFrame:%d, 512Frame:%d, valid:%d, PlaneSN:%d",
            static_cast<int>(i), r.start & 0x7FFF, r.length, r.realLength, r.oneKFrames, r.halfKFrames, r.valid ? 1 : 0,
            r.plane);
    } else {
      p[4] = static_cast<uint8_t>(r.oneKFrames);
      p[5] = static_cast<uint8_t>(r.halfKFrames);
      p[6] = static_cast<uint8_t>((r.valid ? 0x80 : 0) | r.plane);
      p[7] = static_cast<uint8_t>(r.oneKIndex);
      p[8] = static_cast<uint8_t>(r.halfKIndex);
      LogMp(m_pEntry, 1, "ScanGroup %d, StartColumn:%d, ByteLenth:%d, 1kFrame:%d, 512Frame:%d, valid:%d, PlaneSN:%d, 1kFrmIdx:%d, 512FrmIdx:%d",
            static_cast<int>(i), r.start & 0x7FFF, r.length, r.oneKFrames, r.halfKFrames, r.valid ? 1 : 0, r.plane,
            r.oneKIndex, r.halfKIndex);
    }
  }
  // This block also covers the block list area at offset 128: 0x37DC + 128 = 0x385C, and 0x38DC +
  // 128 = 0x395C. Sending it zeroes that list, so DownloadScanBlocks has to come later.
  const uint16_t address = ic > 1 ? 0x37DC : 0x38DC;
  return m_pEntry->DownloadBufferToRam(0, address, block.data(), static_cast<int>(block.size()), 0) == 1 ? 1 : 0;
}

// Sends the bad-column descriptors of the scanned planes, building them only when the cache is
// empty or the number of planes in the lists has changed. Controllers up to version 1 have no such
// download and count as success. Without lists or an analyzer the bitmap goes out as all 0xFF.
int CScan::DownloadBadColumnBitmap() {
  if (m_pEntry->GetIcVersion() <= 1) return 1;
  const int count = m_pBadColumnLists != nullptr ? static_cast<int>(m_pBadColumnLists->size()) : 0;
  if (m_bitmapCache.empty() || m_bitmapCacheCount != count) {
    std::vector<uint8_t> bitmap(kBitmapBytes, 0xFF);
    m_perPlaneBitmap = 0;
    if (m_pBadColumnLists != nullptr && m_pBadColumnAnalyzer != nullptr && count > 0) {
      const int planes = m_pBadColumnAnalyzer->GetContext().planes;
      // Each part starts with a table of one 16-bit offset per plane, high byte first; the
      // descriptors follow it.
      const int header = 2 * planes;
      std::vector<uint8_t> parts[2];
      for (int mode = 1; mode <= 2; ++mode) {
        std::vector<uint8_t>& out = parts[mode - 1];
        out.assign(static_cast<size_t>(m_pEntry->GetRamBudget()), 0);
        const int size = m_pBadColumnAnalyzer->BuildScanDescriptors(out.data(), static_cast<int>(out.size()),
                                                                    m_planeBitmap.data(), m_pBadColumnLists, mode);
        // If nothing was built, the part still keeps its table of zeros. Those offsets lie below
        // the header size, so share returns an empty piece for every plane instead of reading past
        // the end.
        out.resize(size > header ? static_cast<size_t>(size) : static_cast<size_t>(header));
      }
      // Each plane's share of a part: from its offset to the next plane's.
      auto share = [&](const std::vector<uint8_t>& part, int plane) {
        const int at = GetBe16(&part[static_cast<size_t>(2 * plane)]);
        if (at == 0xFFFF || at < header) return std::vector<uint8_t>();
        // The end is the nearest larger offset of any plane, so planes may be stored in any order.
        // With two planes, offsets 4 and 20 and a size of 30, plane 0 gets bytes 4 to 19 and plane
        // 1 gets 20 to 29. Planes with equal offsets share the same bytes.
        int end = static_cast<int>(part.size());
        for (int q = 0; q < planes; ++q) {
          const int other = GetBe16(&part[static_cast<size_t>(2 * q)]);
          if (other != 0xFFFF && other > at && other < end) end = other;
        }
        return std::vector<uint8_t>(part.begin() + at, part.begin() + end);
      };
      std::vector<int> scanned;
      for (int p = 0; p < planes; ++p)
        if (p / 8 < static_cast<int>(m_planeBitmap.size()) && (m_planeBitmap[static_cast<size_t>(p / 8)] >> (p % 8)) & 1)
          scanned.push_back(p);
      std::vector<uint8_t> slc, normal;
      for (int p : scanned) {
        const auto a = share(parts[0], p), b = share(parts[1], p);
        slc.insert(slc.end(), a.begin(), a.end());
        normal.insert(normal.end(), b.begin(), b.end());
      }
      // The pieces of all scanned planes, in ascending plane order, share one bitmap if each mode
      // fits its 128 bytes. One mode too long is enough to switch both to slots.
      if (slc.size() <= kBitmapHalf && normal.size() <= kBitmapHalf) {
        std::copy(slc.begin(), slc.end(), bitmap.begin());
        std::copy(normal.begin(), normal.end(), bitmap.begin() + kBitmapHalf);
      } else {
        m_perPlaneBitmap = 1;
        // Two 256-byte slots fit the bitmap; a plane's share must fit its half slot.
        if (scanned.size() > kBitmapBytes / kBitmapSlot) {
          AddEntryError(m_pEntry, SCAN_HERE, "bad-column bitmap: %d planes need slots, room for %d",
                        static_cast<int>(scanned.size()), kBitmapBytes / kBitmapSlot);
          return 0;
        }
        // The second scanned plane has its SLC descriptors at byte 256 and its normal ones at 384.
        // Slots follow the order of the scanned planes, not the plane numbers.
        for (size_t n = 0; n < scanned.size(); ++n) {
          const auto a = share(parts[0], scanned[n]), b = share(parts[1], scanned[n]);
          if (a.size() > kBitmapHalf || b.size() > kBitmapHalf) {
            AddEntryError(m_pEntry, SCAN_HERE, "bad-column bitmap: plane %d does not fit its slot", scanned[n]);
            return 0;
          }
          std::copy(a.begin(), a.end(), bitmap.begin() + static_cast<long>(kBitmapSlot * n));
          std::copy(b.begin(), b.end(), bitmap.begin() + static_cast<long>(kBitmapSlot * n + kBitmapHalf));
        }
      }
    }
    // Stored only once everything fitted; after a failure the next call builds the bitmap again.
    m_bitmapCache = bitmap;
    m_bitmapCacheCount = count;
  }
  return m_pEntry->DownloadBufferToRam(0, kBitmapAddress, m_bitmapCache.data(), kBitmapBytes, 0) == 1 ? 1 : 0;
}

// Flash without flag 0x8000 has a separate address for each mask. With the flag, both masks travel
// in one 256-byte block: normal pages from 0 and, at 192, the reliable mask or, in a normal scan,
// the extra blocks' mask.
int CScan::DownloadScanPageMask(int reliable) {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  if ((fs.ExtFlag & 0x8000) == 0)
    return m_pEntry->DownloadBufferToRam(0, reliable != 0 ? kMaskSlc : kMaskNormal, m_pageMask.data(),
                                         static_cast<int>(m_pageMask.size()), 0) == 1
               ? 1
               : 0;
  uint8_t block[256] = {};
  if (reliable != 0) {
    std::memcpy(block + 192, m_pageMask.data(), std::min<size_t>(64, m_pageMask.size()));
  } else {
    // Rounded up to whole bytes: 1030 pages need 129.
    std::memcpy(block, m_pageMask.data(), std::min<size_t>((fs.ValidPageOfBlock + 7) / 8, m_pageMask.size()));
    if (m_extraPageMask != nullptr) std::memcpy(block + 192, m_extraPageMask, std::min<size_t>(64, m_pageMask.size()));
  }
  return m_pEntry->DownloadBufferToRam(0, kMaskNormal, block, sizeof block, 0) == 1 ? 1 : 0;
}

// Used when the main scan is not reliable, so the second mask place is free to take the extra
// blocks' page mask.
int CScan::DownloadScanPageMask2() {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  if (m_extraPageMask == nullptr) return 0;
  const uint16_t address = (fs.ExtFlag & 0x8000) != 0 ? kMaskBlockSecond : kMaskSlc;
  return m_pEntry->DownloadBufferToRam(0, address, m_extraPageMask, static_cast<int>(m_pageMask.size()), 0) == 1 ? 1 : 0;
}

// Fills the 56-byte parameter record with page counts and the shape of the block binding; the
// bytes not set here stay 0.
int CScan::DownloadNandParam() {
  const CFlash& flash = *m_pEntry->GetFlash();
  uint8_t block[kNandParamBytes] = {};
  const int n = BindCount();
  const int planeShift = m_pMapper != nullptr ? m_pMapper->GetPlaneShift() : 0;
  const uint8_t* mask = nullptr;
  if (m_scanType == 5 || m_scanType == 9) mask = m_pageMask.data();
  // Comes second on purpose: the extra blocks' mask takes priority over the scan's own mask. With
  // neither, the two page counts remain 0.
  if ((m_scanFlag & 0x1000) != 0 && m_extraPageMask != nullptr) mask = m_extraPageMask;
  if (mask != nullptr) {
    const int pages = CountBits(mask, flash.m_pageMaskBytes, 1);
    // First the pages of all bound members together, then those of one member: 100 masked pages on
    // two members give 200 and 100.
    PutBe(block + 11, pages * n);
    PutBe(block + 13, pages);
  }
  // Member count and plane count, then the base-2 logarithms of both, rounded up: four members
  // with a plane shift of 1 give 4, 2, 2, 1.
  block[19] = static_cast<uint8_t>(n);
  block[20] = static_cast<uint8_t>(1 << planeShift);
  block[21] = static_cast<uint8_t>(CeilLog2(n));
  block[22] = static_cast<uint8_t>(CeilLog2(1 << planeShift));
  block[25] = 2;
  return m_pEntry->DownloadBufferToRam(0, kNandParamAddress, block, sizeof block, 0) == 1 ? 1 : 0;
}

int CScan::DownloadNandEnFlag() {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const CFlash& flash = *m_pEntry->GetFlash();
  const IPreScanLink* pre = m_pEntry->GetPreScanLink();
  uint16_t word = 0x4000 | 0x0002;
  if ((m_scanFlag & 0x1000) != 0) word |= 0x0001;
  word |= fs.NandEnableInfo & 0x0020;
  if (pre != nullptr && (pre->GetReadMode() & 2) != 0) word |= 0x0004;
  if (fs.FillBlockType != 0) word |= 0x0010;
  // These two bits are passed on only when the mapper binds more than one plane.
  if (m_pMapper != nullptr && m_pMapper->GetPlaneShift() > 0) word |= fs.NandEnableInfo & 0x0300;
  if ((fs.ReadBankStatus & 1) != 0) word |= 0x0400;
  // The same test makes DownloadRetry pass flag 1, so a change to one of them has to be made in
  // the other as well.
  if (flash.IsRetryType23() && m_pEntry->IsMaskWithinDefault(m_pageMask.data(), 2) == 0) word |= 0x1000;
  // Low byte first, unlike the records written with PutBe: 0x4002 goes out as 02 40.
  const uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
  return m_pEntry->DownloadBufferToRam(1, kEnableWordAddress, bytes, 2, 0) == 1 ? 1 : 0;
}

// Chooses the retry values in three steps: nothing is sent when the flash has no retry counts, a
// record from SetRetryData comes next, and the stored table is the fallback. With both counts 0
// even a record set by the caller is ignored.
int CScan::DownloadRetry() {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const CFlash& flash = *m_pEntry->GetFlash();
  if (fs.ReadRetryNum == 0 && fs.SLCReadRetryNum == 0) return 1;
  if (!m_pRetryData.empty()) {
    const int size = m_reliable != 0 ? kRetrySlcBytes : kRetryBytes;
    // The area is always written in full. Shorter data is filled up with zeros and longer data is
    // cut, so it cannot run into the next area.
    std::vector<uint8_t> record(static_cast<size_t>(size), 0);
    std::memcpy(record.data(), m_pRetryData.data(), std::min<size_t>(record.size(), m_pRetryData.size()));
    return m_pEntry->DownloadBufferToRam(0, m_reliable != 0 ? kRetrySlcAddress : kRetryAddress, record.data(), size,
                                         0) == 1
               ? 1
               : 0;
  }
  // 255 is passed for flash of the other retry types. For this type it is 0 when the page mask
  // lies within the default mask and 1 otherwise.
  int flag = 255;
  if (flash.IsRetryType23()) flag = m_pEntry->IsMaskWithinDefault(m_pageMask.data(), 2) != 0 ? 0 : 1;
  return m_pEntry->DownloadReadRetry(3, flag, 1) == 1 ? 1 : 0;
}

// Sends the physical blocks of groups firstGroup to firstGroup + groups - 1; the range must lie
// within m_groups. All 128 bytes go out each time, so a short last chunk also clears the entries
// of the chunk before it.
int CScan::DownloadScanBlocks(int firstGroup, int groups) {
  uint8_t list[kListBytes] = {};
  const int n = BindCount();
  for (int g = 0; g < groups; ++g)
    for (int j = 0; j < n; ++j) {
      const int logical = m_groups[static_cast<size_t>(firstGroup + g)];
      const int block = n == 1 ? logical : m_pMapper->ToPhysicalBlock(static_cast<unsigned>(logical), j);
      // Counted from the start of the chunk: with two members, the second group's member 1 is
      // entry 3, at bytes 6 and 7.
      const int entry = g * n + j;
      if (entry < kListEntries) PutBe(list + 2 * entry, block);
    }
  const uint16_t address = m_pEntry->GetIcVersion() >= 2 ? 0x385C : 0x395C;
  return m_pEntry->DownloadBufferToRam(0, address, list, sizeof list, 0) == 1 ? 1 : 0;
}

// Runs the whole scan: loads the scan code, sends every buffer, then reads the groups chunk by
// chunk and finally loads the MP code again. Blocks, flags, page mask and ECC must have been set
// before. It refuses to start without a flash model, settings or groups.
int CScan::Run(uint8_t* result, unsigned length, int type, int allFlash) {
  CFlash* flash = m_pEntry->GetFlash();
  const FlashSetting* fs = m_pEntry->GetFlashSetting();
  if (flash == nullptr || fs == nullptr || m_pEntry->GetUserSetting() == nullptr || m_groups.empty()) {
    AddEntryError(m_pEntry, SCAN_HERE, "Scan without flash model or blocks");
    return -1;
  }
  m_countedPages = 0;
  // This changes the object and not just the run: the scan stays reliable until SetScanFlag sets
  // the mode again. It must precede the downloads, which pick addresses, sizes and limits by it.
  if (flash->IsRetryType23() && m_pEntry->IsMaskWithinDefault(m_pageMask.data(), 1) != 0) {
    m_reliable = 1;
    m_scanFlag |= 0x0800;
  }
  // The controller reads the reliable page mask when 0x0800 says so.
  if (m_reliable != 0) m_scanFlag |= 0x0800;
  if (m_pEntry->DownloadCode(CODE_SCAN) != 1) return -1;
  if (DownloadBadColumnBitmap() != 1) return SCAN_FAIL("DownloadBadColumnBitmap fail");
  if (DownloadScanFlag() != 1) return SCAN_FAIL("DownloadScanFlag fail");
  if (DownloadScanPageMask(m_reliable) != 1) return SCAN_FAIL("DownloadScanPageMask fail");
  if (DownloadNandParam() != 1) return SCAN_FAIL("DownloadNandParam fail");
  if (DownloadNandEnFlag() != 1) return SCAN_FAIL("DownloadNandEnFlag fail");
  if (DownloadRetry() != 1) return SCAN_FAIL("DownloadRetry fail");
  if (!CalcBlocksPerRead(type)) return SCAN_FAIL("CalcBlocksPerRead: a page does not fit one reply");
  if ((m_scanFlag & 0x1000) != 0 && m_reliable == 0 && DownloadScanPageMask2() != 1)
    return SCAN_FAIL("DownloadScanPageMask fail");

  const int n = BindCount();
  // A bound group is never split between two lists: with two members a chunk holds 32 groups, so
  // 100 groups are read as 32, 32, 32 and 4.
  const int perChunk = kListEntries / n;
  const int groups = static_cast<int>(m_groups.size());
  // A run over the whole flash's layout writes the units it scans only, so
  // that one buffer collects the runs of many block lists.
  if (result != nullptr && type <= kPerBlock && allFlash == 0) std::memset(result, m_retryMax != 0 ? 0 : 0xFF, length);
  if (result != nullptr && type == kErrorHistogram) std::memset(result, 0, length);
  if (CProgressReporter* progress = m_pEntry->GetProgress()) progress->SetTotal(groups);

  // The histogram of full-mask scans of two-level flash splits by page kind.
  std::vector<uint8_t> split;
  // Splitting makes sense only when the mask covers every page of the block. If the mask of the
  // page kind cannot be loaded, split becomes empty and the scan goes on with a single histogram.
  if (type == kErrorHistogram && MaskedPages() == fs->ValidPageOfBlock && (fs->NandFlashFlag & kNandFlagWordLine) == 0) {
    split.assign(m_pageMask.size(), 0);
    if (!flash->LoadPageMaskSetting(fs->CellNum == 1 ? 0 : 1, split.data(), nullptr)) split.clear();
  }
  // length is in bytes and the histogram has 16-bit counters. The second histogram gets the same
  // number, so the two can be copied or added one to one.
  const unsigned counters = length / 2;
  std::vector<uint16_t> second;
  int secondPages = 0;
  if (!split.empty()) second.assign(counters, 0);

  for (int first = 0; first < groups; first += perChunk) {
    const int count = std::min(perChunk, groups - first);
    if (DownloadScanBlocks(first, count) != 1) return SCAN_FAIL("DownloadScanBlocks fail");
    int r = 0;
    if (type == kErrorHistogram) {
      r = ReadErrCountData(count, reinterpret_cast<uint16_t*>(result), counters,
                           split.empty() ? nullptr : split.data(), split.empty() ? nullptr : second.data(), &secondPages);
      if (r < 0) return SCAN_FAIL("ReadErrCountData fail");
    } else if (type == kRawData) {
      if (ReadRawData(first, count, result, length) < 0) return SCAN_FAIL("ReadRawData fail");
    } else if (ScanBlocks(first, count, result, length, type, allFlash) < 0) {
      return SCAN_FAIL("ScanBlocks fail");
    }
  }
  if (!split.empty()) {
    uint16_t* hist = reinterpret_cast<uint16_t*>(result);
    const int a = m_countedPages - secondPages, b = secondPages;
    const int larger = std::max(a, b), smaller = std::min(a, b);
    const UserSetting& us = *m_pEntry->GetUserSetting();
    // When the smaller page kind has too few pages next to the larger, only the larger one's
    // histogram is kept. With a setting of 30, 20 pages against 100 give 20 percent and the
    // smaller is dropped; 60 against 100 stay above the setting and both are added.
    if (larger > 0 && smaller * 100 / larger < us.BadColPageMaskDiff) {
      if (b > a) std::copy(second.begin(), second.end(), hist);
    } else {
      // The sum is formed as int and capped at 65535, so a full counter stays full instead of
      // wrapping round to a small number.
      for (unsigned i = 0; i < counters; ++i) hist[i] = static_cast<uint16_t>(std::min(0xFFFF, hist[i] + second[i]));
    }
  }
  // Of the scan types only type 1 adds both bits. The step runs here, while the scan code is still
  // loaded.
  if ((m_scanFlag & 0x0004) != 0 && (m_scanFlag & 0x0008) != 0 && m_reliable != 0 && result != nullptr)
    ReliablePostStep(result, length, type, allFlash);
  if (m_pEntry->DownloadCode(CODE_MP) != 1) return -1;
  return 0;
}
