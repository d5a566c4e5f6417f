/*
 * Stores a main code file and its optional numbered part files as table pages, each file led by a
 * two-byte size. AllocTable resolves the path, sizes the files and appends the parts' pages behind
 * the main ones. UpdateTable reads the files again and builds the images, so it depends on the
 * part list, lengths and main capacity recorded by AllocTable. A file that has outgrown its
 * reserved space fails the update.
 */
#include "engine/table/ExternCodeTable.h"

#include <cstdio>
#include <filesystem>

#include "engine/entry/Entry.h"
#include "engine/settings/FlashSetting.h"
#include "engine/support/FileHelpers.h"

namespace {

constexpr const char* kUnit = "ExternCodeTable";
constexpr int kMaxParts = 99;

// Appends two digits to the full path, behind any extension: part 1 of "code.bin" is "code.bin01".
std::string PartPath(const std::string& path, int n) {
  char suffix[12];
  std::snprintf(suffix, sizeof suffix, "%02d", n);
  return path + suffix;
}

bool Exists(const std::string& path) {
  std::error_code error;
  // The error_code form reports a file system failure as false instead of throwing, so such a path
  // counts as absent.
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

CExternCodeTable::CExternCodeTable(CEntry* entry, ITableSite* site, int variant)
    : CTableObject(entry, site, variant) {
  m_kind = variant == 1 ? EXTERNCODE_NEW_TABLE : EXTERNCODE_TABLE;
}

CExternCodeTable::~CExternCodeTable() = default;

// Resolves once and keeps the answer for both stages. m_named records whether the setting names a
// file, which decides if a missing main file is an error.
void CExternCodeTable::ResolveFile() {
  if (m_resolved || m_entry == nullptr) return;
  m_path = m_entry->GetCodeFileName(CODE_EXT, m_variant == 1 ? "8851" : "8841");
  const FlashSetting* setting = m_entry->GetFlashSetting();
  m_named = setting != nullptr && !GetFlashText(*setting, kExtCodeFileNameText).empty();
  m_resolved = true;
}

int64_t CExternCodeTable::GetPartFirstPage(int i) const {
  if (i < 0 || i >= GetPartCount()) return -1;
  // The stored value is an index into the page list, not an address, and has to be translated.
  return GetPageAddress(m_partFirstPage[i]);
}

int CExternCodeTable::GetPartDataLength(int i) const {
  return i >= 0 && i < GetPartCount() ? m_partLength[i] : 0;
}

bool CExternCodeTable::ReadCode(const std::string& path, std::vector<uint8_t>& data, bool mustExist) {
  data.assign(2, 0);
  if (!Exists(path)) {
    if (!mustExist) return true;  // no code: the size word 0 alone
    m_site->AddError("ExternCodeTable can't open code file " + path, kUnit, __LINE__);
    return false;
  }
  // Read whole (a copy is built for every table copy of a run).
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) {
    m_site->AddError("ExternCodeTable can't read code file " + path, kUnit, __LINE__);
    return false;
  }
  // A 16-bit size word cannot describe 64 KiB or more: refuse, never truncate.
  if (static_cast<int64_t>(bytes.size()) >= kMaxCodeBytes) {
    m_site->AddError("ExternCodeTable code file of 64 KiB or more: " + path, kUnit, __LINE__);
    return false;
  }
  // High byte first, and the size word itself is not counted: a file of 0x1234 bytes starts with
  // 0x12, 0x34.
  data[0] = static_cast<uint8_t>(bytes.size() >> 8);
  data[1] = static_cast<uint8_t>(bytes.size());
  data.insert(data.end(), bytes.begin(), bytes.end());
  return true;
}

int CExternCodeTable::AllocTable() {
  ResolveFile();
  if (m_site->GetSlotCount() <= 0) {
    m_site->AddError("ExternCodeTable no valid bytes", kUnit, __LINE__);
    return 0;
  }
  std::vector<uint8_t> code;
  if (!ReadCode(m_path, code, m_named)) return 0;
  if (AllocPages(static_cast<int>(code.size()), "ExternCodeTable no valid bytes", kUnit) == 0) return 0;
  // Taken before part pages are appended, since UpdateTable compares the main file alone with it.
  m_mainCapacity = GetDataCapacity();
  m_partFirstPage.clear();
  m_partLength.clear();
  const int slots = m_site->GetSlotCount();
  for (int n = 1; n <= kMaxParts; ++n) {
    const std::string part = PartPath(m_path, n);
    // The first gap ends the search: with parts 01, 02 and 04 present, only two are used.
    if (!Exists(part)) break;
    std::vector<uint8_t> data;
    if (!ReadCode(part, data, true)) return 0;
    const Sizing sizing = SizeTable(static_cast<int>(data.size()), slots);
    m_partFirstPage.push_back(static_cast<int>(m_pages.size()));
    m_partLength.push_back(sizing.dataLength);
    for (int i = 0; i < sizing.pages; ++i) {
      // Continues behind the last page taken so far, whether it belongs to the main code or to an
      // earlier part.
      const int64_t page = m_site->GetNextValidPage(m_pages.empty() ? m_site->GetFirstPage() : m_pages.back(), 0);
      if (page < 0) {
        m_site->AddError("GetNextValidPage fail", kUnit, __LINE__);
        return 0;
      }
      m_pages.push_back(static_cast<uint32_t>(page));
      m_site->MarkPageUsed(static_cast<uint32_t>(page));
    }
  }
  return 1;
}

int CExternCodeTable::UpdateTable() {
  ResolveFile();
  std::vector<uint8_t> code;
  if (!ReadCode(m_path, code, m_named)) return 0;
  if (static_cast<int>(code.size()) > m_mainCapacity) {
    m_site->AddError("ExternCodeTable code file grew after allocation", kUnit, __LINE__);
    return 0;
  }
  code.resize(m_dataLength, 0);
  BuildPages(code.data());
  // Makes room for the part images, whose page indexes lie behind those of the main code.
  m_images.resize(m_pages.size());
  // At least 1, because the value is a divisor in the page test below.
  const int d = std::max(m_site->GetSlotCount(), 1);
  for (int p = 0; p < GetPartCount(); ++p) {
    std::vector<uint8_t> data;
    if (!ReadCode(PartPath(m_path, p + 1), data, true)) return 0;
    const int length = m_partLength[p];
    if (static_cast<int>(data.size()) > length) {
      m_site->AddError("ExternCodeTable part grew after allocation", kUnit, __LINE__);
      return 0;
    }
    data.resize(length, 0);
    const std::string dump = DefaultDumpPath();
    LoadTableData(data.data(), length, dump);
    SaveTableData(data.data(), length, dump);
    // Moves the page base to this part while its units are built; it returns to 0 afterwards so
    // that a later main build does not start at a part's page.
    m_pageBase = m_partFirstPage[p];
    std::vector<uint8_t> page;
    std::vector<uint8_t> unit;
    int index = m_pageBase;
    const int units = length / tableunit::kDataBytes;
    for (int a = 0; a < units; ++a) {
      BuildUnit(a, data.data(), unit, length);
      unit.resize(tableunit::kRecordBytes, 0);
      page.insert(page.end(), unit.begin(), unit.end());
      // Closes a page after d units or at the last one: 5 units with d = 2 give pages of 2, 2 and
      // 1 units.
      if ((a + 1) % d == 0 || a + 1 == units) {
        SetPageImage(-1, index++, m_site->IsPlainImage() ? page : BuildPageImage(page));
        page.clear();
      }
    }
    m_pageBase = 0;
  }
  return 1;
}
