// The scan driver's reads: how many blocks and pages one A8 covers, the A8s
// of each chunk and the parse of their replies into the caller's buffer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/entry/Entry.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/ProgressReporter.h"
#include "engine/device/IcControl.h"
#include "engine/flash/BadColumnLayout.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/Scan.h"
#include "engine/flash/ScanInternal.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/BitHelpers.h"
#include "platform/paths/StationPaths.h"

using namespace scan_internal;

namespace {

// The ceiling for a single A8 reply: CalcBlocksPerRead divides it by the size of one group's data
// and then checks ReplyLength against it.
constexpr int kMaxReply = 65536;

// Works for units that are not powers of two and keeps 0 at 0; 513 with unit 512 gives 1024. The
// sum is done in 64 bits, but the result must fit an int.
int RoundUp(long long value, int unit) { return static_cast<int>((value + unit - 1) / unit * unit); }

}  // namespace

// ReplyLength sizes the replies from this count while StoreReply walks MaskedPageList, so the two
// must agree or the offsets no longer match the reply.
int CScan::MaskedPages() const {
  const CFlash& flash = *m_pEntry->GetFlash();
  return CountBits(m_pageMask.data(), flash.m_pageMaskBytes, 1);
}

// Replies hold only the masked pages, packed in ascending order: an index into this list is a
// page's place in the reply, its value the page number in the block. A mask byte 0x05 gives {0,
// 2}.
std::vector<int> CScan::MaskedPageList() const {
  std::vector<int> pages;
  const int total = static_cast<int>(m_pageMask.size()) * 8;
  for (int p = 0; p < total; ++p)
    if (TestBit(m_pageMask.data(), p)) pages.push_back(p);
  return pages;
}

// Size of one raw page in a reply. Each shape is padded to the transfer unit on its own, so two
// shapes of 9000 bytes with an 8192 unit take 2 * 16384 = 32768 bytes.
int CScan::PageReadSize() const {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int unit = m_pEntry->GetIcVersion() >= 2 ? 8192 : 2048;
  return std::max<int>(1, fs.ShapeCount) * RoundUp(m_pEntry->GetFlash()->m_nShapePageSize, unit);
}

// Must mirror the layout StoreReply parses: the final * 2 is there because 1K-frame and
// half-K-frame counts alternate in areas of equal size. Per sector and per page, the rounding is
// done for each group; per block, the groups share the areas. With one member and 600 masked
// pages, a per-page group takes 1024 * 2 = 2048 bytes.
int CScan::ReplyLength(int type, int groups) const {
  // These scans return no data; ScanBlocks still sends the command, but with a null buffer, and
  // skips the parse.
  if ((m_scanType == 0 || m_scanType == 5 || m_scanType == 6) && m_extraArg == 0) return 0;
  const long long n = BindCount(), p = MaskedPages(), g = groups;
  switch (type) {
    case kPerSector: return static_cast<int>(g * RoundUp(n * p * std::max(m_oneKFrames, m_halfKFrames), 1024) * 2);
    case kPerPage: return static_cast<int>(g * RoundUp(n * p, 512) * 2);
    case kPerBlock: return RoundUp(g * n, 512) * 2;
    // The cap keeps the product within an int; a capped value is still far above kMaxReply, so
    // CalcBlocksPerRead's comparisons hold.
    default: return static_cast<int>(std::min<long long>(g * n * m_pagesPerRead * PageReadSize(), 1LL << 30));
  }
}

// Must run before the reads, since ScanBlocks and ForEachRawPage advance by the two values set
// here. It reads the page mask, the bind count, the ECC mode and the frame counts, so a change to
// these calls for a new calculation.
bool CScan::CalcBlocksPerRead(int type) {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const CFlash& flash = *m_pEntry->GetFlash();
  const int e = MaskedPages();
  const int n = BindCount();
  // Frames assumed per page: the sector count, unless the scanned plane has bad-column lists,
  // whose frame entries then replace it.
  int d = fs.SectorOfPage;
  if (m_pBadColumnLists != nullptr && !m_pBadColumnLists->empty()) {
    const int plane = ScannedPlane(0);
    const CBadColumnPlane* lists =
        plane >= 0 && plane < static_cast<int>(m_pBadColumnLists->size()) ? (*m_pBadColumnLists)[static_cast<size_t>(plane)].get() : nullptr;
    if (lists != nullptr) {
      int entries = 0;
      for (const CBadColumnList& shape : lists->m_shapes) entries += static_cast<int>(shape.m_frames.size());
      d = (m_eccMode & 2) != 0 ? 2 * entries : entries;
    }
  }
  // Upper limit of groups per read before size is considered. Scan types 5 and 9 keep 4 even when
  // the flash uses scan retry; 1024 or more masked pages bring it down to 2.
  const int g = (m_scanType == 5 || m_scanType == 9) ? 4 : flash.IsScanRetry() ? 2 : 4;
  const int h = e < 1024 ? g : 2;
  m_pagesPerRead = e;
  switch (type) {
    case kPerSector: {
      // With d = 16, 256 pages and 2 bytes per frame, b is 8192; for one member 65536 / 8192 = 8
      // groups would fit, and h lowers that to 4. A group above 64 KiB gives 0, which the final
      // check rejects.
      const long long b = (m_eccMode != 1 && (fs.ExtFlag & 0x8000) != 0) ? 1LL * d * e : 2LL * d * e;
      m_blocksPerRead = std::min<long long>(h, kMaxReply / std::max(1, RoundUp(b * n, 2048)));
      break;
    }
    case kPerPage: m_blocksPerRead = std::min(h, kMaxReply / std::max(1, RoundUp(2LL * n * e, 1024))); break;
    case kPerBlock: m_blocksPerRead = h; break;
    default:
      // Raw pages are too large to combine groups, so one group is read in page portions. With
      // 16384 bytes per page and two members, 65536 / 32768 = 2 pages fit a read.
      m_blocksPerRead = 1;
      m_pagesPerRead = std::min(e, kMaxReply / std::max(1, PageReadSize() * n));
      if (m_pagesPerRead < 1) return false;
      break;
  }
  // The formulas above leave room in all but the 256-byte mask-block case;
  // the reply itself decides.
  while (m_blocksPerRead > 1 && ReplyLength(type, m_blocksPerRead) > kMaxReply) --m_blocksPerRead;
  // The test of e is needed because an empty mask still yields a positive block count above,
  // through the max with 1.
  return m_blocksPerRead >= 1 && e > 0 && ReplyLength(type, 1) <= kMaxReply;
}

// Returns 1 on success and 0 on failure, unlike the 0 and -1 of its callers. `start` counts from
// the first group of the current chunk, not from the start of m_groups, and `startPage` is a
// position among the masked pages. A histogram goes out as a raw read because ReadErrCountData
// does the counting on this side.
int CScan::SendScan(int start, int groups, int type, int startPage, int pages, uint8_t* reply, int length) {
  CIcControl* ic = m_pEntry->GetIcControl();
  const int sent = ic != nullptr &&
                   ic->SendCmdA8(static_cast<uint16_t>(start), static_cast<uint8_t>(BindCount()),
                                 static_cast<uint8_t>(type == kErrorHistogram ? kRawData : type),
                                 static_cast<uint16_t>(groups), m_scanFlag, static_cast<uint16_t>(startPage),
                                 static_cast<uint16_t>(pages), m_retryMax, m_extraArg != 0, reply, length) != 0;
  if (!sent) return 0;
  // The transfer can succeed while the device reports a failed command, so the status is checked
  // separately and recorded as its own failure code.
  if (ic->GetLastStatus() != 0) {
    m_pEntry->SetError(FailureCode::VendorCommandFailed);
    return 0;
  }
  return 1;
}

// Here `start` is an index into m_groups, so ScanBlocks passes firstGroup + s and not the
// chunk-relative s it sends. A file that can't be opened only loses the log; the scan goes on.
void CScan::LogReply(int start, int groups, const uint8_t* reply, int length) {
  const std::string folder = station::DebugPortFolder(m_pEntry->GetPortIndex());
  station::MakeFolders(folder);
  const std::string path = folder + "scanresult_" + (m_reliable != 0 ? "Reliable" : "Normal") + ".txt";
  // Append mode gathers the replies of successive reads in one file; binary mode keeps the
  // explicit \r\n from being translated.
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  std::string blocks;
  const int n = BindCount();
  char item[16];
  for (int g = 0; g < groups; ++g)
    for (int j = 0; j < n; ++j) {
      const int logical = m_groups[static_cast<size_t>(start + g)];
      std::snprintf(item, sizeof item, "%04x ", n == 1 ? logical : m_pMapper->ToPhysicalBlock(static_cast<unsigned>(logical), j));
      blocks += item;
    }
  std::fprintf(f, "Block Index: %d, Addr:%s, Flag:0x%02x\r\n", start, blocks.c_str(), m_scanFlag);
  // "%02x " a byte, 16 a line, built in memory and written at once (one
  // formatted write a byte cost more than the scan's device time).
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Three characters a byte, two more per 16 bytes (length / 8), and two for the end of a partial
  // last line.
  text.reserve(static_cast<size_t>(std::max(length, 0)) * 3 + static_cast<size_t>(std::max(length, 0)) / 8 + 2);
  for (int i = 0; i < length; ++i) {
    text += kHex[reply[i] >> 4];
    text += kHex[reply[i] & 15];
    text += ' ';
    if (i % 16 == 15) text += "\r\n";
  }
  if (length % 16 != 0) text += "\r\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Spreads the packed reply into the sparse result, where a block has room for its full page count.
// Bytes of pages outside the mask are left as the caller had them.
void CScan::StoreReply(const uint8_t* reply, int firstGroup, int groups, uint8_t* result, unsigned length, int type,
                       int allFlash) {
  if (result == nullptr) return;
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int n = BindCount();
  const std::vector<int> pages = MaskedPageList();
  const int p = static_cast<int>(pages.size());
  const int pp = fs.PhysicPageOfBlock;
  const int sectors = fs.SectorOfPage;
  // Bit 7 of a count survives only in all-flash runs and scan type 8; otherwise put clears it, so
  // stored values stay within 0..127.
  const bool keepFlag = allFlash != 0 || m_scanType == 8;
  // With both modes scanned, the half-K counts fill the first part of the result and the 1K counts
  // begin at this offset. With a single mode its counts start at 0.
  const long long normalBase = m_eccMode == 3 ? GetResultSize(type, allFlash) : 0;
  auto put = [&](long long at, uint8_t v) {
    // Positions outside the caller's buffer are dropped silently, so a short buffer gives a
    // truncated result and not an error.
    if (at >= 0 && at < static_cast<long long>(length)) result[at] = keepFlag ? v : static_cast<uint8_t>(v & 0x7F);
  };
  for (int g = 0; g < groups; ++g) {
    const int logical = m_groups[static_cast<size_t>(firstGroup + g)];
    for (int j = 0; j < n; ++j) {
      const int physical = n == 1 ? logical : m_pMapper->ToPhysicalBlock(static_cast<unsigned>(logical), j);
      // All-flash results are indexed by physical block number, others by the block's position in
      // the scan list, members of a group side by side.
      const long long slot = allFlash != 0 ? physical : 1LL * (firstGroup + g) * n + j;
      if (type == kPerBlock) {
        const int idx = g * n + j;
        // Areas of 512 bytes alternate, 1K counts first. Index 600 lies at 1024 + 88 = 1112, its
        // half-K count 512 further on at 1624.
        const long long at = idx / 512 * 1024 + idx % 512;
        if ((m_eccMode & 2) != 0) put(normalBase + slot, reply[at]);
        if ((m_eccMode & 1) != 0) put(slot, reply[at + 512]);
        continue;
      }
      for (int pi = 0; pi < p; ++pi) {
        const int page = pages[static_cast<size_t>(pi)];
        if (type == kPerPage) {
          // Each group starts on its own rounded boundary. With two members and 300 pages the
          // stride is 2048; entry 250 of member 1 has idx 550 and lies at 1024 + 38 = 1062 in the
          // chunk.
          const long long chunk = 1LL * g * RoundUp(1LL * n * p, 512) * 2;
          const int idx = j * p + pi;
          const long long at = chunk + idx / 512 * 1024 + idx % 512;
          if ((m_eccMode & 2) != 0) put(normalBase + slot * pp + page, reply[at]);
          if ((m_eccMode & 1) != 0) put(slot * pp + page, reply[at + 512]);
          continue;
        }
        // The larger frame count sets the stride for both modes, matching ReplyLength, though the
        // smaller one leaves part of its areas unused.
        const long long chunk = 1LL * g * RoundUp(1LL * n * p * std::max(m_oneKFrames, m_halfKFrames), 1024) * 2;
        // Frames beyond sectors / 2 have no place in the result and are skipped. With 8 frames per
        // page, member 0, pi 150 and f 3 give idx 1203, read at 2048 + 179 = 2227.
        for (int f = 0; f < m_oneKFrames && f < sectors / 2 && (m_eccMode & 2) != 0; ++f) {
          const long long idx = (1LL * j * p + pi) * m_oneKFrames + f;
          put(normalBase + (slot * pp + page) * (sectors / 2) + f, reply[chunk + idx / 1024 * 2048 + idx % 1024]);
        }
        for (int f = 0; f < m_halfKFrames && f < sectors && (m_eccMode & 1) != 0; ++f) {
          const long long idx = (1LL * j * p + pi) * m_halfKFrames + f;
          put((slot * pp + page) * sectors + f, reply[chunk + idx / 1024 * 2048 + 1024 + idx % 1024]);
        }
      }
    }
  }
}

// Reads one downloaded chunk: `s` addresses groups on the controller, firstGroup + s the same
// groups in m_groups and the result. m_blocksPerRead must be at least 1, or the loop would not
// advance.
int CScan::ScanBlocks(int firstGroup, int groups, uint8_t* result, unsigned length, int type, int allFlash) {
  const int n = BindCount();
  const int p = MaskedPages();
  for (int s = 0; s < groups; s += m_blocksPerRead) {
    const int count = std::min(m_blocksPerRead, groups - s);
    if (CProgressReporter* progress = m_pEntry->GetProgress()) progress->ReportStep(firstGroup + s);
    if (m_pEntry->IsStopRequested() != 0) return -1;
    const int replyLength = ReplyLength(type, count);
    std::vector<uint8_t> reply(static_cast<size_t>(replyLength), 0);
    if (SendScan(s, count, type, 0, m_pagesPerRead, replyLength > 0 ? reply.data() : nullptr, replyLength) != 1) {
      AddEntryError(m_pEntry, SCAN_HERE, "SendCmdA8 fail");
      return -1;
    }
    if (replyLength == 0) continue;
    if (m_logResult != 0) LogReply(firstGroup + s, count, reply.data(), replyLength);
    // Retry scans fold blocks together: result is indexed by retry step and keeps the maximum.
    // Counts of 5 and 9 from two groups leave 9. What result already holds takes part, which
    // carries the maximum across reads, so the caller must supply sensible starting bytes.
    if (m_retryMax != 0) {
      // Byte v of every group's chunk: the count read with retry step v + 1.
      const int chunk = RoundUp(1LL * n * p, 512) * 2;
      for (int v = 0; v < m_retrySteps && v < chunk && result != nullptr && static_cast<unsigned>(v) < length; ++v)
        for (int g = 0; g < count; ++g) result[v] = std::max(result[v], reply[static_cast<size_t>(g * chunk + v)]);
      continue;
    }
    StoreReply(reply.data(), firstGroup + s, count, result, length, type, allFlash);
  }
  return 0;
}

// The raw reads of the groups of a chunk: one A8 per group and page read;
// `visit`(group, member, page, page data) sees every page read.
template <typename Visit>
int CScan::ForEachRawPage(int groups, bool reportStop, Visit visit) {
  const int n = BindCount();
  const std::vector<int> pages = MaskedPageList();
  const int readSize = PageReadSize();
  for (int g = 0; g < groups; ++g) {
    for (int first = 0; first < static_cast<int>(pages.size()); first += m_pagesPerRead) {
      // Only callers that ask for it get an error entry on a stop; the -1 is returned either way.
      if (m_pEntry->IsStopRequested() != 0) {
        if (reportStop) AddEntryError(m_pEntry, SCAN_HERE, "Abort by user");
        return -1;
      }
      // The last read may be shorter: 10 masked pages at 4 per read go out as 4, 4 and 2.
      const int count = std::min<int>(m_pagesPerRead, static_cast<int>(pages.size()) - first);
      // The buffer lives for one read, so visit must copy what it wants to keep.
      std::vector<uint8_t> reply(static_cast<size_t>(n) * count * readSize);
      if (SendScan(g, 1, kRawData, first, count, reply.data(), static_cast<int>(reply.size())) != 1) {
        AddEntryError(m_pEntry, SCAN_HERE, "SendCmdA8 fail");
        return -1;
      }
      // Pages of one member are contiguous, and the step between members is this read's `count`,
      // not m_pagesPerRead, since a short last read is packed tighter.
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < count; ++k)
          visit(g, j, pages[static_cast<size_t>(first + k)], &reply[static_cast<size_t>((j * count + k) * readSize)]);
    }
  }
  return 0;
}

int CScan::ReadRawData(int firstGroup, int groups, uint8_t* result, unsigned length) {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int n = BindCount();
  const int shapes = std::max<int>(1, fs.ShapeCount);
  const int shapeBytes = m_pEntry->GetFlash()->m_nShapePageSize;
  // Shapes lie a padded slot apart in the reply but only shapeBytes apart in the result, so the
  // copy below drops the padding.
  const int slot = PageReadSize() / shapes;
  return ForEachRawPage(groups, false, [&](int g, int j, int page, const uint8_t* data) {
    if (CProgressReporter* progress = m_pEntry->GetProgress()) progress->ReportStep(firstGroup + g);
    if (result == nullptr) return;
    // Members of a group keep their own place (block after block).
    const long long block = 1LL * (firstGroup + g) * n + j;
    const long long at = (block * fs.PhysicPageOfBlock + page) * fs.PageBytes;
    for (int sh = 0; sh < shapes; ++sh) {
      const long long to = at + 1LL * sh * shapeBytes;
      // A shape that would cross the end of the buffer is left out whole, never copied in part.
      if (to >= 0 && to + shapeBytes <= static_cast<long long>(length))
        std::memcpy(result + to, data + sh * slot, static_cast<size_t>(shapeBytes));
    }
  });
}

// Counts set bits per bit position over the pages read. Pages in splitMask go to histogram, the
// rest to `second`; `counters` bounds both arrays. When a mask is given, secondPages must be
// valid, as it is incremented without a check.
int CScan::ReadErrCountData(int groups, uint16_t* histogram, unsigned counters, const uint8_t* splitMask,
                            uint16_t* second, int* secondPages) {
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const int shapes = std::max<int>(1, fs.ShapeCount);
  const int shapeBytes = m_pEntry->GetFlash()->m_nShapePageSize;
  const int slot = PageReadSize() / shapes;
  const int perFrame = (m_eccMode & 2) != 0 ? 2 : 1;
  const int budget = m_pEntry->GetEccBudget(perFrame);
  return ForEachRawPage(groups, true, [&](int, int, int page, const uint8_t* data) {
    bool counted = false;
    // One shape that passes the bad-column test is enough to count the page, and then the bits of
    // all its shapes are added.
    for (int sh = 0; sh < shapes && !counted; ++sh)
      counted = !IsBadColumnTooMany(data + sh * slot, shapeBytes, fs.SectorOfPage / shapes, perFrame, budget);
    if (!counted) return;
    const bool inSplit = splitMask == nullptr || TestBit(splitMask, page);
    uint16_t* into = inSplit ? histogram : second;
    // Counted before the null test, so the page totals are right even when no histogram was passed
    // for that side.
    ++m_countedPages;
    if (!inSplit) ++*secondPages;
    if (into == nullptr) return;
    for (int sh = 0; sh < shapes; ++sh)
      for (int byte = 0; byte < shapeBytes; ++byte) {
        const uint8_t v = data[sh * slot + byte];
        if (v == 0) continue;
        for (int bit = 0; bit < 8; ++bit) {
          // Bits are numbered from the lowest of each byte: byte 3, bit 5 of shape 0 is counter
          // 29, and with 9216-byte shapes the same bit of shape 1 is 73728 + 29 = 73757.
          const unsigned at = static_cast<unsigned>(8 * byte + bit + sh * shapeBytes * 8);
          // Counters stop at 0xFFFF; wrapping to 0 would make the worst columns look good.
          if ((v >> bit) & 1 && at < counters && into[at] != 0xFFFF) ++into[at];
        }
      }
  });
}

// Without a pre-scan link the limit is 0, so ReliablePostStep then marks any nonzero count.
int CScan::PlaneLimit(int plane, int reliable) const {
  const IPreScanLink* pre = m_pEntry->GetPreScanLink();
  return pre != nullptr ? pre->GetPlaneErrorLimit(plane, reliable) : 0;
}

// Replaces counts with verdicts in place, 248 over the limit and 0 otherwise. It covers the whole
// result, so it belongs after the last StoreReply; counts stored later would stay unjudged. The
// first plane set in m_planeBitmap supplies the limit for the whole buffer.
void CScan::ReliablePostStep(uint8_t* result, unsigned length, int type, int allFlash) {
  int plane = 0;
  while (plane < static_cast<int>(m_planeBitmap.size()) * 8 && !TestBit(m_planeBitmap.data(), plane)) ++plane;
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const CFlash& flash = *m_pEntry->GetFlash();
  const long long blocks = allFlash != 0 ? flash.m_totalBlocks : 1LL * static_cast<long long>(m_groups.size()) * BindCount();
  const long long unit = type == kPerSector ? 1LL * fs.PhysicPageOfBlock * fs.SectorOfPage
                         : type == kPerPage ? fs.PhysicPageOfBlock
                                            : 1;
  // A count is scaled to 80 % before the comparison: with limit 40, 51 gives 40.8 and becomes 248,
  // while 49 gives 39.2 and becomes 0.
  auto judge = [&](long long from, long long size, int limit) {
    for (long long i = from; i < from + size && i < static_cast<long long>(length); ++i)
      result[i] = result[i] * 0.8 > limit ? 248 : 0;
  };
  if (m_eccMode == 3) {
    // The same size StoreReply uses as its offset, so the two limits fall exactly on the half-K
    // and the 1K part.
    const long long part = GetResultSize(type, allFlash);
    judge(0, part, PlaneLimit(plane, 1));
    judge(part, part, PlaneLimit(plane, 0));
  } else {
    judge(0, blocks * unit, PlaneLimit(plane, 0));
  }
}

// Doubles as the offset of the 1K part, so a buffer for both modes needs twice this size: 1000
// blocks of 256 pages give 256000 per page, 512000 in all. It counts the groups of the whole scan,
// not of a chunk, which keeps the offset fixed from chunk to chunk.
int CScan::GetResultSize(int unit, int allFlash) const {
  if (m_eccMode != 3 || m_pEntry == nullptr || m_pEntry->GetFlash() == nullptr) return 0;
  const CFlash& flash = *m_pEntry->GetFlash();
  const FlashSetting& fs = *m_pEntry->GetFlashSetting();
  const long long blocks = allFlash != 0 ? flash.m_totalBlocks : 1LL * static_cast<long long>(m_groups.size()) * BindCount();
  switch (unit) {
    case kPerSector: return static_cast<int>(blocks * fs.PhysicPageOfBlock * fs.SectorOfPage);
    case kPerPage: return static_cast<int>(blocks * fs.PhysicPageOfBlock);
    case kPerBlock: return static_cast<int>(blocks);
    default: return 0;
  }
}
