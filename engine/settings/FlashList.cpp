/*
 * Keeps a settings file in an owned store and uses its section names as known flash IDs. Load
 * fills the store, BuildList then collects the names, and FindFlashId searches only that list, so
 * BuildList has to follow each Load.
 */
#include "engine/settings/FlashList.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/settings/FlashSetting.h"
#include "engine/store/IniStore.h"
#include "platform/text/Utf.h"

CFlashList::~CFlashList() { Free(); }

bool CFlashList::Load(const std::string& path) {
  if (m_pStore != nullptr) {
    m_pStore->Clear();
    delete m_pStore;
  }
  // The new store stays in place even when loading fails.
  m_pStore = new CIniStore();
  return m_pStore->LoadFile(path);
}

bool CFlashList::BuildList() {
  m_flashIds.clear();
  if (m_pStore == nullptr) return true;
  std::vector<char> names(CIniStore::kSectionNamesBytes, '\0');
  const int count = m_pStore->GetSectionNames(names.data());
  int at = 0;
  // Names lie one after another, each ended by a zero; an empty name or the count ends the walk.
  while (at < count && names[static_cast<size_t>(at)] != '\0') {
    const std::string name(names.data() + at);
    at += static_cast<int>(name.size()) + 1;
    // The limit is the flash ID field's, in characters (UTF-16 units), not bytes.
    if (text::Utf16Length(name) <= kMaxFlashIdLength) m_flashIds.push_back(name);
  }
  return true;
}

void CFlashList::CopyFrom(const CFlashList& source) {
  // Copying from itself would free the store it is about to read.
  if (&source == this) return;
  Free();
  if (source.m_pStore != nullptr) {
    m_pStore = new CIniStore();
    m_pStore->CopyFrom(*source.m_pStore);
  }
  m_flashIds = source.m_flashIds;
}

void CFlashList::Free() {
  if (m_pStore != nullptr) {
    m_pStore->Clear();
    delete m_pStore;
    m_pStore = nullptr;
  }
  m_flashIds.clear();
}

std::string CFlashList::FindFlashId(std::string_view idText) const {
  // Drops two characters per step, so the longest known prefix wins: "AABBCC" is tried first, then
  // "AABB", then "AA".
  for (size_t n = idText.size(); n >= 2; n -= 2) {
    const std::string_view prefix = idText.substr(0, n);
    if (std::find(m_flashIds.begin(), m_flashIds.end(), prefix) != m_flashIds.end()) return std::string(prefix);
  }
  return {};
}

int CFlashList::LoadFlashSetting(std::string_view sectionName, FlashSetting* target) const {
  if (target == nullptr) return 1;
  if (m_pStore == nullptr) {
    *target = DefaultFlashSetting(sectionName);
    return 1;
  }
  ReadFlashSetting(*m_pStore, sectionName, target);
  return 1;
}
