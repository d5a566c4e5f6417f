/*
 * Gathers what a run learned about a drive's flash from the engine's objects and words it for a
 * report. ReadFindings goes from the per-plane results to the block count and returns early with
 * what it has when an object is absent. DescribeFindings turns that record into one line, and
 * GradeText separately names the bin of a capacity.
 */
#include "tools/station/RunReport.h"

#include "engine/collset/CollsetManager.h"
#include "engine/entry/Entry.h"
#include "engine/flash/Flash.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/package/DataPackage.h"
#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"

namespace stationtool {
namespace {

// Lowest bit first: i = 10 is bit 2 of byte 1.
bool Bit(const uint8_t* mask, int i) { return (mask[i / 8] >> (i % 8) & 1) != 0; }

// Error bytes of blocks the planning will not use: 127 too many errors (or
// not chosen), 250 to 255 its other refusals; 253 is block 0, which is
// always reserved and not a fault of the flash.
bool IsRefused(uint8_t code) { return code == 127 || (code >= 250 && code != 253); }

// Negative values mean not known: 3, -1, 0 gives "3 - 0".
std::string PerPlane(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += (out.empty() ? "" : " ") + (v < 0 ? std::string("-") : std::to_string(v));
  return out;
}

}  // namespace

Findings ReadFindings(const CEntry& entry) {
  Findings f;
  CPreScan* pre = entry.GetPreScan();
  CFlash* flash = entry.GetFlash();
  const FlashSetting* fs = entry.GetFlashSetting();
  if (pre == nullptr || flash == nullptr || fs == nullptr) return f;
  f.known = true;
  f.planes = flash->m_totalPlanes;
  const uint8_t* used = pre->GetPlaneBitmap();
  for (int p = 0; p < f.planes; ++p) {
    if (!Bit(used, p)) {
      f.droppedPlanes.push_back(p);
      // The placeholders keep both lists indexed by plane number.
      f.badColumns.push_back(-1);
      f.pagesLeftOut.push_back(-1);
      continue;
    }
    f.badColumns.push_back(pre->GetPlaneColumnCount(p));
    const uint8_t* mask = pre->GetPageMask(p, 0);
    int left = 0;
    // Without a mask every page counts as left out.
    for (int page = 0; page < fs->ValidPageOfBlock; ++page) left += mask != nullptr && Bit(mask, page) ? 0 : 1;
    f.pagesLeftOut.push_back(left);
  }
  CDataPackage* package = entry.GetDataPackage();
  CCollsetManager* manager = package != nullptr ? package->GetCollsetManager() : nullptr;
  if (manager == nullptr || manager->GetPlainMapper() == nullptr) return f;
  const std::vector<uint8_t>& codes = manager->ErrorBytes();
  // Set to 0 only here, so that a count of none differs from blocks never counted.
  f.badBlocks = 0;
  for (int block = 0; block < flash->m_totalBlocks && static_cast<size_t>(block) < codes.size(); ++block) {
    if (!flash->IsBlockValid(static_cast<unsigned>(block))) continue;
    const int plane = manager->GetPlainMapper()->GetPlaneIndex(block);
    // Blocks of a dropped plane are skipped, as the plane is already reported as a whole.
    if (plane < 0 || plane >= f.planes || !Bit(used, plane)) continue;
    if (IsRefused(codes[static_cast<size_t>(block)])) ++f.badBlocks;
  }
  return f;
}

std::string DescribeFindings(const Findings& f) {
  if (!f.known) return "";
  std::string dropped;
  for (int p : f.droppedPlanes) dropped += (dropped.empty() ? "" : " ") + std::to_string(p);
  return "bad blocks " + (f.badBlocks < 0 ? std::string("-") : std::to_string(f.badBlocks)) + ", bad columns " +
         PerPlane(f.badColumns) + ", pages left out " + PerPlane(f.pagesLeftOut) + ", planes dropped " +
         (dropped.empty() ? "none" : dropped);
}

std::string GradeText(int capacityMb, const UserSetting& setting) {
  // Checked before the cast, which would turn -1 into 4,294,967,295. Bins are numbered from 1 in
  // the text, so index 0 reads "bin 1".
  if (capacityMb <= 0) return "no bin";
  const int bin = FindBinIndex(static_cast<uint32_t>(capacityMb), setting);
  return bin == 255 ? "no bin" : "bin " + std::to_string(bin + 1);
}

}  // namespace stationtool
