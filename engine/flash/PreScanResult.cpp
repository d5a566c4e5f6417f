// The pre-scan result's archive form (also inside the production record) and
// its file debug/NN/PreScan.bin.
#include <cstdio>
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/flash/BadColumnAnalyzer.h"
#include "engine/flash/PlaneAddressMapper.h"
#include "engine/flash/PreScan.h"
#include "engine/flash/PreScanAnalyzer.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/Archive.h"
#include "platform/files/AtomicFile.h"
#include "platform/paths/StationPaths.h"

namespace {

// The file ends with the geometry it was made for, so a file of another
// flash with the same plane count is refused instead of misread. Files
// without it (older ones) are taken on the plane count alone.
constexpr uint32_t kGeometryTag = 0x4F454750;  // "PGEO"

// Seven 32-bit integers in a row leave no padding, which is what lets LoadResult compare two of
// these with memcmp. A field added here must also go into the write in SaveResult, the read in
// LoadResult and the size in kTrailer.
struct Geometry {
  int32_t pageMaskBytes, sectorMaskBytes, planeMaskBytes, chips, dies, pagesOfBlock, sectorsOfPage;
};

}  // namespace

// Both directions live here, and the loading half must read exactly what the storing half writes,
// in the same order. Table sizes and the number of retry vectors are not stored. Loading takes
// them from this object, which therefore has to be set up for the flash beforehand. Returns 1 when
// done and 0 when a load is refused.
int CPreScan::Serialize(CArchive& ar, uint16_t version) {
  FlashSetting* fs = m_pEntry != nullptr ? m_pEntry->GetFlashSetting() : nullptr;
  const size_t pageTable = m_pageMasks.size(), sectorTable = m_sectorMasks.size();
  const size_t planeBytes = m_planeBitmap.size();
  if (ar.IsStoring()) {
    ar << m_readMode << m_multiPlane << m_interLeave << m_bindChip << m_slcMode << m_wordLineMode << m_resultKind
       << m_bestCount;
    // Fields added by later versions are written under the same version tests that guard their
    // reads, so an archive of version 7 has neither of these two.
    if (version >= 8) ar << static_cast<uint8_t>(fs != nullptr ? fs->ScanMaskGroup : 0);
    if (version >= 9) ar << static_cast<int32_t>(m_planes);
    ar.Write(m_planeBitmap.data(), planeBytes);
    ar.Write(m_pageMasks.data(), pageTable);
    ar.Write(m_sectorMasks.data(), sectorTable);
    const bool slc = !m_slcPageMasks.empty();
    ar << static_cast<uint8_t>(slc ? 1 : 0);
    if (slc) {
      // Loading expects all three SLC tables once the flag is 1, each as long as its normal
      // counterpart. The sector masks and plane bitmap may be shorter than that here, so they are
      // first extended with set bits. This changes the members even though the call only stores.
      m_slcSectorMasks.resize(sectorTable, 0xFF);
      m_slcPlaneBitmap.resize(planeBytes, 0xFF);
      ar.Write(m_slcPageMasks.data(), pageTable);
      ar.Write(m_slcSectorMasks.data(), sectorTable);
      ar.Write(m_slcPlaneBitmap.data(), planeBytes);
    }
    // One vector per die (per chip unless ReadOTP 2 reads every bank).
    for (const auto& values : m_otp) {
      // The length prefix has 16 bits, so a vector of 70000 bytes is written as its first 65535
      // and the prefix still matches the bytes that follow.
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(values.size(), 0xFFFF));
      ar << n;
      ar.Write(values.data(), n);
    }
    if (m_pAnalyzer) {
      SerializeAnalyzer(*m_pAnalyzer, ar, version);
    } else {
      // Loading always reads one normal analyser, so an empty one is written when there is none.
      // Only the SLC analyser has a presence flag.
      CBadColumnAnalyzer empty(m_pEntry);
      SerializeAnalyzer(empty, ar, version);
    }
    ar << static_cast<uint8_t>(m_pSlcAnalyzer ? 1 : 0);
    if (m_pSlcAnalyzer) SerializeAnalyzer(*m_pSlcAnalyzer, ar, version);
    for (int p = 0; p < m_planes; ++p) ar << static_cast<uint8_t>(GetPlaneRetry(p));
    return 1;
  }

  // Loading reads everything into locals first: a file that does not fit
  // or is cut short leaves the result as it was.
  int32_t head[7] = {};
  uint32_t bestCount = 0;
  for (int32_t& v : head) ar >> v;
  ar >> bestCount;
  uint8_t maskGroup = 0;
  if (version >= 8) ar >> maskGroup;
  if (version >= 9) {
    int32_t planes = 0;
    ar >> planes;
    // The plane count is tested before any table is read, since the tables are sized by this
    // object's planes. Archives before version 9 carry no count and skip the test.
    if (!ar.Good() || planes != m_planes) return 0;
  }
  std::vector<uint8_t> bitmap(planeBytes), pages(pageTable), sectors(sectorTable);
  ar.Read(bitmap.data(), planeBytes);
  ar.Read(pages.data(), pageTable);
  ar.Read(sectors.data(), sectorTable);
  uint8_t slc = 0;
  ar >> slc;
  std::vector<uint8_t> slcPages, slcSectors, slcBitmap;
  if (slc == 1) {
    slcPages.resize(pageTable);
    slcSectors.resize(sectorTable);
    slcBitmap.resize(planeBytes);
    ar.Read(slcPages.data(), pageTable);
    ar.Read(slcSectors.data(), sectorTable);
    ar.Read(slcBitmap.data(), planeBytes);
  }
  std::vector<std::vector<uint8_t>> otp(m_otp.size());
  for (auto& values : otp) {
    uint16_t n = 0;
    ar >> n;
    // The length comes from the archive, so it is held against the bytes left before memory is
    // taken for it. After the break the remaining reads still run, but the Good test before the
    // members are set discards what they gave.
    if (n > ar.Remaining()) ar.Fail("retry values longer than the result");
    if (!ar.Good()) break;
    values.resize(n);
    ar.Read(values.data(), n);
  }
  auto analyzer = std::make_unique<CBadColumnAnalyzer>(m_pEntry);
  SerializeAnalyzer(*analyzer, ar, version);
  uint8_t hasSlc = 0;
  ar >> hasSlc;
  std::unique_ptr<CBadColumnAnalyzer> slcAnalyzer;
  if (hasSlc == 1) {
    slcAnalyzer = std::make_unique<CBadColumnAnalyzer>(m_pEntry);
    SerializeAnalyzer(*slcAnalyzer, ar, version);
  }
  std::vector<int> planeRetry(static_cast<size_t>(m_planes));
  for (int& r : planeRetry) {
    uint8_t v = 0;
    ar >> v;
    r = v;
  }
  // These are the multi-plane, interleave and bind-chip values in the order they were stored. They
  // are checked here because SetBindShifts applies them below, after the last point at which a
  // load can be refused.
  if (!CPlaneAddressMapper::AreShiftsInRange(head[1], head[2], head[3])) ar.Fail("bind shift beyond the flash");
  if (!ar.Good()) return 0;

  m_readMode = head[0];
  SetBindShifts(head[1], head[2], head[3]);
  m_slcMode = head[4];
  m_wordLineMode = head[5];
  m_resultKind = head[6];
  m_bestCount = bestCount;
  // The mask group belongs to the flash settings and not to this object, so it too waits until the
  // archive has been accepted. An older archive leaves the setting alone.
  if (version >= 8 && fs != nullptr) fs->ScanMaskGroup = maskGroup;
  m_planeBitmap = std::move(bitmap);
  m_pageMasks = std::move(pages);
  m_sectorMasks = std::move(sectors);
  if (slc == 1) {
    m_slcPageMasks = std::move(slcPages);
    m_slcSectorMasks = std::move(slcSectors);
    m_slcPlaneBitmap = std::move(slcBitmap);
  }
  // An empty vector keeps what ReadOTP just read.
  for (size_t d = 0; d < otp.size(); ++d)
    if (!otp[d].empty()) m_otp[d] = std::move(otp[d]);
  m_pAnalyzer = std::move(analyzer);
  if (slcAnalyzer) m_pSlcAnalyzer = std::move(slcAnalyzer);
  m_planeRetry = std::move(planeRetry);
  return 1;
}

std::string CPreScan::DefaultResultPath() const {
  return station::DebugPortFolder(m_pEntry != nullptr ? m_pEntry->GetPortIndex() : -1) + "PreScan.bin";
}

// The result and its geometry trailer are built in memory first and handed over in one ReplaceFile
// call. An empty path means the port's default file.
int CPreScan::SaveResult(const std::string& path) {
  const std::string target = path.empty() ? DefaultResultPath() : path;
  std::vector<uint8_t> bytes;
  CArchive ar(bytes, CArchive::store);
  Serialize(ar, kFileVersion);
  const FlashSetting* fs = m_pEntry != nullptr ? m_pEntry->GetFlashSetting() : nullptr;
  const Geometry g{m_pageMaskBytes, m_sectorMaskBytes, m_planeMaskBytes, m_chips, static_cast<int32_t>(m_otp.size()),
                   fs != nullptr ? fs->PhysicPageOfBlock : 0, fs != nullptr ? fs->SectorOfPage : 0};
  // The trailer is the tag and seven integers, 4 + 28 = 32 bytes, in the order LoadResult reads
  // them.
  ar << kGeometryTag << g.pageMaskBytes << g.sectorMaskBytes << g.planeMaskBytes << g.chips << g.dies
     << g.pagesOfBlock << g.sectorsOfPage;
  const size_t slash = target.find_last_of('/');
  // The slash is kept, so debug/01/PreScan.bin gives the folder debug/01/. A bare file name has no
  // folder to make.
  if (slash != std::string::npos) station::MakeFolders(target.substr(0, slash + 1));
  return files::ReplaceFile(target, bytes.data(), bytes.size()) ? 1 : 0;
}

int CPreScan::LoadResult(const std::string& path) {
  const std::string source = path.empty() ? DefaultResultPath() : path;
  FILE* f = std::fopen(source.c_str(), "rb");
  if (f == nullptr) return 0;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  // A read that broke off is refused here, before its partial bytes can be parsed.
  if (readError) return 0;

  const FlashSetting* fs = m_pEntry != nullptr ? m_pEntry->GetFlashSetting() : nullptr;
  constexpr size_t kTrailer = 4 + 7 * 4;
  // The trailer is looked for in the last 32 bytes. If the tag is not there, the whole file is
  // parsed as the result.
  if (bytes.size() >= kTrailer) {
    CArchive tail(bytes.data() + bytes.size() - kTrailer, kTrailer);
    uint32_t tag = 0;
    Geometry g{};
    tail >> tag >> g.pageMaskBytes >> g.sectorMaskBytes >> g.planeMaskBytes >> g.chips >> g.dies >> g.pagesOfBlock >>
        g.sectorsOfPage;
    if (tag == kGeometryTag) {
      const Geometry mine{m_pageMaskBytes, m_sectorMaskBytes, m_planeMaskBytes, m_chips,
                          static_cast<int32_t>(m_otp.size()), fs != nullptr ? fs->PhysicPageOfBlock : 0,
                          fs != nullptr ? fs->SectorOfPage : 0};
      if (std::memcmp(&g, &mine, sizeof g) != 0) return 0;
      // The trailer is cut off so that the test for leftover bytes at the end sees only the
      // result.
      bytes.resize(bytes.size() - kTrailer);
    }
  }
  CArchive ar(bytes.data(), bytes.size());
  // The file is the result alone: bytes left over mean it was read wrong.
  if (Serialize(ar, kFileVersion) != 1) return 0;
  return ar.Remaining() == 0 ? 1 : 0;
}
