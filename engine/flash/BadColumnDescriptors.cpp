// Scan descriptors and the column descriptor of one frame.
#include <algorithm>
#include <cstring>

#include "engine/support/Helpers.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/BadColumnTable.h"

namespace {

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Stands in for a shape that has no frame list to describe, spacing the entries as if no column
// were bad. In mode 1 one frame per shape is left out of the count, so 36 sectors in 4 shapes give
// (9 - 1) * 4 = 32. If nothing remains, the count falls back to one per shape.
void CBadColumnAnalyzer::BuildDefaultDescriptors(std::vector<uint8_t>& out, int mode) const {
  const int shapes = std::max(1, m_ctx.shapes);
  int count = m_ctx.sectorOfPage / std::max(1, mode);
  if (mode == 1) {
    count = (m_ctx.sectorOfPage / shapes - 1) * shapes;
    if (count <= 0) count = shapes;
  }
  for (int k = 0; k < count; ++k) {
    // The top 11 bits hold the last byte before frame k, modulo 2048. For k = 0 this wraps to
    // 0x7FF; k = 1 in mode 2 gives 1023, stored as FF 00 E0 7F.
    const uint32_t end = static_cast<uint32_t>(k * 512 * mode - 1) & 0x7FF;
    PutLe32(out, 0xFFu | (end << 21));
  }
}

// One bit position runs through all frames, so they must come in page order, and `columns` must
// ascend from the shape's start. Positions beyond the last listed column count as good, which is
// why the loops below end.
void CBadColumnAnalyzer::BuildFrameDescriptors(std::vector<uint8_t>& out, const std::vector<int>& columns,
                                               std::vector<CBadColumnFrame>& frames, int frameBits, int mode) {
  // Walks the shape's bit positions; `take` steps one on and tells whether
  // the position taken is good.
  long long x = 0;
  size_t bad = 0;
  auto take = [&]() {
    while (bad < columns.size() && columns[bad] < x) ++bad;
    const bool good = !(bad < columns.size() && columns[bad] == x);
    ++x;
    return good;
  };
  // Good bits the previous frame borrowed to complete its last byte; the next frame needs that
  // many fewer.
  int carry = 0;
  for (auto& f : frames) {
    const int need = frameBits + (f.m_bSpare != 0 ? 32 : 0);
    int j = 0;
    while (j < need - carry) j += take() ? 1 : 0;
    // Pads to an even byte, then borrows good bits until the good count fills whole bytes. With
    // need 9192 and one bad column at 100, x stops at 9193, padding to 9200 adds 7 good bits and
    // one borrowed bit makes 9200, so goodBytes is 1150, the mask 0x01 and the carry 1.
    int k = 0;
    while (x % 8 != 0) k += take() ? 1 : 0;
    if ((x / 8) % 2 == 1) {
      for (int b = 0; b < 8; ++b) k += take() ? 1 : 0;
    }
    int i = 0;
    while ((j + k) % 8 != 0) {
      if (take()) {
        ++k;
        ++i;
      }
    }
    const int goodBytes = (j + k) / 8;
    out.push_back(0xFF);
    out.push_back(0x00);
    out.push_back(static_cast<uint8_t>((1u << i) - 1));
    out.push_back(static_cast<uint8_t>((goodBytes - 512 * mode) & 0xFF));
    f.m_nGoodBytes = goodBytes;
    carry = i;
  }
}

int CBadColumnAnalyzer::BuildScanDescriptors(uint8_t* out, int size, const uint8_t* planeBitmap, BadColumnSet* set,
                                             int mode) {
  BadColumnSet& planes = set != nullptr ? *set : m_planes;
  const int header = 2 * m_ctx.planes;
  const int limit = Budget(size);
  if (out == nullptr || header > limit) return -1;
  std::vector<uint8_t> data;
  for (int p = 0; p < m_ctx.planes; ++p) {
    if (planeBitmap != nullptr && (planeBitmap[p / 8] & (1u << (p % 8))) == 0) {
      PutBe16(out + 2 * p, 0xFFFF);
      continue;
    }
    // Offsets count from the start of `out`, so with 4 planes the first data sits at 8. They are
    // written at once while the descriptors are copied last, so a late -1 leaves `out` partly
    // changed.
    PutBe16(out + 2 * p, header + static_cast<int>(data.size()));
    CBadColumnPlane* rec = static_cast<size_t>(p) < planes.size() ? planes[static_cast<size_t>(p)].get() : nullptr;
    if (rec == nullptr) continue;
    const int lo = rec->m_nEccWord & 0xFF;
    const int hi = (rec->m_nEccWord >> 8) & 0xFF;
    for (auto& shape : rec->m_shapes) {
      std::vector<CBadColumnFrame>* frames = nullptr;
      int bits = 0;
      if (mode == 1 && m_nAllowedModes == 2) {
        frames = &shape.m_secondFrames;
        bits = EccLevelToParityBits(hi) + 4096;
      } else if (mode == 1 && m_nAllowedModes == 1) {
        // SetSectorMode(1) moves the 512-byte frames into m_frames and their level into the low
        // byte, hence `lo` here.
        frames = &shape.m_frames;
        bits = EccLevelToParityBits(lo) + 4096;
      } else if (mode == 2 && m_nAllowedModes != 1) {
        frames = &shape.m_frames;
        bits = EccLevelToParityBits(lo) + 8192;
      }
      if (frames == nullptr || frames->empty()) {
        BuildDefaultDescriptors(data, mode);
      } else {
        BuildFrameDescriptors(data, shape.m_columns, *frames, bits, mode);
      }
      if (header + data.size() > static_cast<size_t>(limit)) return -1;
    }
  }
  if (!data.empty()) std::memcpy(out + header, data.data(), data.size());
  return header + static_cast<int>(data.size());
}

int CBadColumnAnalyzer::FillColumnDescriptor(uint8_t* out, int size, int plane, int frameNumber, int dataBytes,
                                             int eccLevel) const {
  const CBadColumnPlane* rec = Plane(plane);
  const int shapes = std::max(1, m_ctx.shapes);
  const int perShape = m_ctx.FrameCount((m_nAllowedModes & 2) != 0 ? 2 : 1) / shapes;
  if (out == nullptr || rec == nullptr || perShape <= 0 || frameNumber < 0) return -1;
  const size_t shape = static_cast<size_t>(frameNumber / perShape);
  const size_t index = static_cast<size_t>(frameNumber % perShape);
  if (shape >= rec->m_shapes.size() || index >= rec->m_shapes[shape].m_frames.size()) return -1;
  const CBadColumnFrame& f = rec->m_shapes[shape].m_frames[index];
  const int parity = EccLevelToParityBytes(eccLevel);
  const long long bits = 8LL * (dataBytes + parity);
  std::vector<int> selected;
  for (int c : f.m_columns) {
    // Each column taken pushes the end one bit on. With bits = 9192, columns 100 and 9192 are both
    // taken, but 9194 is not.
    if (c < bits + static_cast<long long>(selected.size())) selected.push_back(c);
  }
  std::vector<uint8_t> list;
  if (!EncodeColumnBytes(selected, list)) return -1;
  const int length = 8 + static_cast<int>(list.size());
  if (length > size) return -1;
  const uint8_t head[4] = {0x00, 0x02, 0x00, 0x04};
  std::memcpy(out, head, sizeof head);
  PutBe16(out + 4, f.m_nStart);
  // Skipped bits cost whole bytes: 3 columns with 1024 data and 125 parity bytes give 1 + 1149 =
  // 1150.
  PutBe16(out + 6, (static_cast<int>(selected.size()) + 7) / 8 + dataBytes + parity);
  std::memcpy(out + 8, list.data(), list.size());
  return length;
}
