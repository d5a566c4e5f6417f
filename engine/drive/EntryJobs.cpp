// What the exported handle forwards to before the job layer, the drive texts,
// the e-fuse record and the engineering commands exist: each answers as a
// refusal or with nothing, so a caller never mistakes it for work done.
#include <cstring>

#include "engine/entry/Entry.h"
#include "engine/settings/UserSetting.h"

int CEntry::Start() { return 0; }

void CEntry::Stop() {}

void CEntry::Eject() {}

int CEntry::Refresh(int) { return 0; }

uint32_t CEntry::GetMpTime() const { return 0; }

void CEntry::RegisterProc(ProgressCallback progress, MpEndCallback mpEnd, EjectEndCallback ejectEnd,
                          RefreshEndCallback refreshEnd) {
  m_pfnProgress = progress;
  m_pfnMpEnd = mpEnd;
  m_pfnEjectEnd = ejectEnd;
  m_pfnRefreshEnd = refreshEnd;
}

void CEntry::ResetUserSetting(const UserSetting& setting) {
  std::memcpy(static_cast<void*>(m_pUserSetting.get()), &setting, sizeof(UserSetting));
}

std::string CEntry::GetFullErrorMsg() const { return {}; }
std::string CEntry::GetDetailInfo() const { return {}; }
std::string CEntry::GetMpInfoStr() const { return {}; }
std::string CEntry::GetSucceedText() const { return {}; }
std::string CEntry::GetIcVersionStr() const { return {}; }

int CEntry::IsSeedOptimize() const { return m_seedOptimize; }

int CEntry::WriteBadEfuse() { return 0; }

void CEntry::Test(int, char**, TestProgressCallback) {}
