// The extern code table (kinds 4 and 9): the controller's extension code of
// family "8841" (variant 0) or "8851" (variant 1), a 2-byte big-endian size
// and the bytes, followed by its part files ("<file>01", "<file>02", ...),
// each with its own size word, on the pages behind the table's own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/TableObject.h"

class CExternCodeTable : public CTableObject {
 public:
  // A code file of this size or more cannot carry its size in the 16-bit word.
  static constexpr int64_t kMaxCodeBytes = 0x10000;

  CExternCodeTable(CEntry* entry, ITableSite* site, int variant);
  ~CExternCodeTable() override;

  int AllocTable() override;
  int UpdateTable() override;

  // The code file; by default the entry's extension code file of the family.
  void SetCodeFile(std::string path, bool named) {
    m_path = std::move(path);
    m_named = named;
    m_resolved = true;
  }
  int GetPartCount() const { return static_cast<int>(m_partFirstPage.size()); }
  // First page (index into the page list) of part i, -1 past the parts.
  int64_t GetPartFirstPage(int i) const;
  int GetPartDataLength(int i) const;

 private:
  // The file's bytes with their size word in front; false when it cannot be
  // read or is too large (error recorded).
  bool ReadCode(const std::string& path, std::vector<uint8_t>& data, bool mustExist);
  void ResolveFile();

  std::vector<int> m_partFirstPage;  // index into the page list
  std::vector<int> m_partLength;
  std::string m_path;
  int m_mainCapacity = 0;
  bool m_named = false;
  bool m_resolved = false;
};
