// The flash list: the flash file's store and the ordered list of its section
// names (flash-ID prefixes as hexadecimal text). The program loads it once and
// hands it to the engine, which only reads it: it looks up a drive's flash ID
// and reads the drive's FlashSetting from the store.
//
// No toolkit types here: this folder is compiled into the engine libraries
// and the program alike.
#pragma once
#include "engine/store/SettingsApi.h"
#include <string>
#include <string_view>
#include <vector>

class CIniStore;
struct FlashSetting;

class SETTINGS_API CFlashList {
 public:
  // Longest section name kept in the list; a longer one does not fit the
  // record's flash-ID field and is skipped.
  static constexpr std::size_t kMaxFlashIdLength = 31;

  CFlashList() = default;
  ~CFlashList();
  CFlashList(const CFlashList&) = delete;
  CFlashList& operator=(const CFlashList&) = delete;

  // Loads the flash file into a new store (any earlier store is freed first).
  // False when the file is missing or unreadable; an empty store stays
  // attached then. The list is not rebuilt.
  bool Load(const std::string& path);
  // Rebuilds the list from the store's section names in file order; always true.
  bool BuildList();
  // Makes this object a deep copy of `source` (store and list).
  void CopyFrom(const CFlashList& source);
  // Frees the store and the list.
  void Free();

  // The section that describes a flash ID: the longest listed prefix, tried
  // from the full text down by two characters (one byte) at a time; exact,
  // case-sensitive comparison; empty when none.
  std::string FindFlashId(std::string_view idText) const;
  // Fills `target` from the section (defaults for missing keys; a missing
  // store or section gives all defaults). Returns 1.
  int LoadFlashSetting(std::string_view sectionName, FlashSetting* target) const;

  CIniStore* GetStore() const { return m_pStore; }
  const std::vector<std::string>& GetFlashIds() const { return m_flashIds; }

 private:
  std::vector<std::string> m_flashIds;
  CIniStore* m_pStore = nullptr;  // owned
};
