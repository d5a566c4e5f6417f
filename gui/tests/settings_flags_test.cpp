// A settings record with every on/off field set goes through each settings
// page unchanged: no page drops a set flag, clears one by a rule meant for
// another, or refuses the combination.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/settings/UserSetting.h"
#include "gui/settings/ScrollChildDialog.h"
#include "gui/settings/SettingsDialog.h"
#include "gui/settings/SettingsPrompts.h"
#include "gui/tests/support/QtApp.h"

namespace {

std::unique_ptr<UserSetting> AllFlagsRecord() {
  auto r = std::make_unique<UserSetting>();
  std::memset(static_cast<void*>(r.get()), 0, sizeof(UserSetting));
  // Values every page accepts.
  r->CycleIndex = 0x51;
  r->DiskNum = 1;
  r->Bins[0] = {8000, 0x00FF00};
  // Every on/off field set (UpgradeCap aside: its switch is hidden, and
  // saved as 0, without the station's UIConfig.ini).
  for (int32_t* flag :
       {&r->UsePubCycle, &r->IsSpecFlash, &r->IsSpecChipCount, &r->MpLedStatus,
        &r->WorkLedStatus, &r->MpFailLedStatus, &r->IsFixCap, &r->IsShowColor, &r->Pass360,
        &r->IsRWTest, &r->IsRecordSpeed, &r->LockPort, &r->RandBlockScan, &r->TickPageCheck, &r->EraseBeforeWrite,
        &r->EraseAfterRead, &r->SlcInvScan, &r->Fat0EccErrZero, &r->CheckRB, &r->CheckBadColumn, &r->CheckOTP,
        &r->AllowBadBlock, &r->EnableWebKey, &r->ShowFlashID, &r->ShowFlashName, &r->ShowBinLevel,
        &r->ShowCapacity, &r->ShowMPCap, &r->ShowSN, &r->ShowMpTime, &r->ShowSupportIC, &r->ShowMpMode,
        &r->Disk[0].ReadOnly})
    *flag = 1;
  r->HigSetting = 1;
  return r;
}

TEST(SettingsPagesAllFlags, EveryPageKeepsEveryFlagSet) {
  guitest::UsesApp app;
  for (int tab = 0; tab < 6; ++tab) {
    SCOPED_TRACE(tab);
    std::vector<std::string> messages;
    settings::CurrentPrompts().message = [&](QWidget*, const std::string& text, settings::MessageIcon) {
      messages.push_back(text);
    };
    QWidget host;
    std::unique_ptr<UserSetting> record = AllFlagsRecord();
    std::unique_ptr<CScrollChildDialog> page = MakeSettingsPage(tab);
    page->Create(&host, false);
    page->m_pSetting = record.get();
    page->LoadSettings();
    ASSERT_TRUE(page->SaveSettings());
    const std::unique_ptr<UserSetting> before = AllFlagsRecord();
    const auto* a = reinterpret_cast<const unsigned char*>(record.get());
    const auto* b = reinterpret_cast<const unsigned char*>(before.get());
    for (size_t i = 0; i < sizeof(UserSetting); ++i)
      if (a[i] != b[i]) {
        ADD_FAILURE() << "first changed byte at offset " << i;
        break;
      }
    EXPECT_TRUE(messages.empty()) << messages.front();
  }
  settings::CurrentPrompts().message = nullptr;
}

}  // namespace
