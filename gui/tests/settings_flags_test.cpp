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
#include "platform/text/Utf.h"

namespace {

std::unique_ptr<UserSetting> AllFlagsRecord() {
  auto r = std::make_unique<UserSetting>();
  std::memset(static_cast<void*>(r.get()), 0, sizeof(UserSetting));
  // Values every page accepts.
  r->ScanLevel = 1;
  r->EccLevel = 8;
  r->CycleIndex = 0x51;
  r->OptimizeType = 2;
  r->CapLostPercent = 5;
  text::ToField("ADD7", r->SpecFlashId);
  r->SpecChipCount = 4;
  r->VID = 0x1E3D;
  r->PID = 0x0A3B;
  r->BCD = 0x0100;
  text::ToField("Tandrel", r->VendorCode);
  text::ToField("Flash Disk", r->ProductCode);
  text::ToField("Tandrel Co.", r->VendorString);
  text::ToField("USB", r->ProductString);
  r->SnStyle = 2;
  r->SnCharType = 1;
  text::ToField("SN", r->SnHeader);
  text::ToField("0001", r->SnValue);
  r->MpLedFreq = 3;
  r->WorkLedFreq = 6;
  r->MpFailLedFreq = 2;
  r->DiskNum = 1;
  r->Disk[0].DiskCapType = 0;
  text::ToField("DATA", r->Disk[0].Volume);
  r->Disk[0].FatFormat = 1;
  r->FixCap = 3800;
  r->FixCapMax = 4000;
  r->Bins[0] = {8000, 0x00FF00};
  r->Bins[1] = {4000, 0x0000FF};
  r->RWTestType = 1;
  r->RWPercent = 30;
  text::ToField("/opt/h2testw.exe", r->H2TestPath);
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
