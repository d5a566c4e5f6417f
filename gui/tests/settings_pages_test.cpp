/*
 * Tests the settings pages one at a time, mostly without the dialog around them. A fixture builds
 * the page for a tab, points it at a sample record and loads it; a test then changes controls by
 * id, saves, and looks at the record, the collected messages and the state of other controls. The
 * sample record must pass through the pages byte for byte, and the tests rely on its values as
 * their starting state. The flash test adds a flash list and a settings store and loads the page a
 * second time.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "gui/controls/BinListBox.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/controls/CustomTabCtrl.h"
#include "gui/settings/PageCapacity.h"
#include "gui/settings/PageDisk.h"
#include "gui/settings/PageMPSetting.h"
#include "gui/settings/SettingsDialog.h"
#include "gui/settings/SettingsRules.h"
#include "gui/tests/support/QtApp.h"
#include "platform/text/Utf.h"
#include "strings/StringTable.h"
#include "tests/support/TempFolder.h"

namespace {

std::unique_ptr<UserSetting> SampleRecord() {
  auto r = std::make_unique<UserSetting>();
  // The round trip is compared with memcmp, so padding and the unused tails of the text fields
  // must be the same zeros in both records; the fill has to come before the values.
  std::memset(r.get(), 0, sizeof(UserSetting));
  r->ScanLevel = 2;
  r->EccLevel = 8;
  r->CycleIndex = 0x51;
  r->OptimizeType = 2;
  r->CapLostPercent = 5;
  r->HigSetting = 1;
  text::ToField("ADD7", r->SpecFlashId);
  r->IsSpecChipCount = 1;
  r->SpecChipCount = 4;
  r->VID = 0x1E3D;
  r->PID = 0x0A3B;
  r->BCD = 0x0100;
  text::ToField("Tandrel", r->VendorCode);
  text::ToField("Flash Disk", r->ProductCode);
  text::ToField("Tandrel Co.", r->VendorString);
  text::ToField("USB 盘", r->ProductString);
  r->SnStyle = 2;
  r->SnCharType = 1;
  text::ToField("SN", r->SnHeader);
  text::ToField("0001", r->SnValue);
  r->MpLedStatus = 1;
  r->MpLedFreq = 3;
  r->WorkLedFreq = 6;
  // Must agree with the count the disk page works out from the sizing: first disk of a given
  // capacity (2), second automatic (0), makes 2.
  r->DiskNum = 2;
  r->Disk[0].DiskCapType = 2;
  r->Disk[0].DiskValue = 4096;
  text::ToField("DATA", r->Disk[0].Volume);
  r->Disk[0].FatFormat = 1;
  r->Disk[0].OsType = 2;
  r->Disk[1].DiskValue = 0;
  r->Disk[1].Lun = 1;
  r->Disk[1].DiskType = 1;
  r->Disk[2].Lun = 2;
  r->IsFixCap = 1;
  r->FixCap = 3800;
  r->FixCapMax = 4000;
  r->Pass360 = 1;
  // Largest first, the order in which the capacity page saves bins; the other way round, a save
  // would alter the record.
  r->Bins[0] = {8000, 0x00FF00};
  r->Bins[1] = {4000, 0x0000FF};
  r->IsRWTest = 1;
  r->RWTestType = 1;
  r->RWPercent = 30;
  text::ToField("/opt/h2testw.exe", r->H2TestPath);
  r->ShowFlashID = r->ShowCapacity = r->ShowMpMode = 1;
  return r;
}

// One page on a bare host widget, already loaded from the sample record. The page is declared last
// so that it is destroyed first, while the record and host it was given still exist. A test that
// changes the record afterwards has to call LoadSettings again for the controls to follow.
struct PageFixture : guitest::UsesApp {
  QWidget host;
  std::unique_ptr<UserSetting> record = SampleRecord();
  std::vector<std::string> messages;
  std::unique_ptr<CScrollChildDialog> page;
  explicit PageFixture(int tab) {
    settings::CurrentPrompts().message = [this](QWidget*, const std::string& text, settings::MessageIcon) {
      messages.push_back(text);
    };
    page = MakeSettingsPage(tab);
    page->Create(&host, false);
    page->m_pSetting = record.get();
    page->LoadSettings();
  }
  template <class T>
  T* Ctl(int id) {
    return layout::Control<T>(page.get(), id);
  }
  bool Enabled(int id) { return layout::FindControl(page.get(), id)->isEnabled(); }
};

}  // namespace

TEST(SettingsPages, EveryPageSavesWhatItLoaded) {
  for (int tab = 0; tab < 6; ++tab) {
    PageFixture f(tab);
    const auto before = SampleRecord();
    ASSERT_TRUE(f.page->SaveSettings()) << tab;
    // The whole record is compared, not just this page's fields, so a page that alters a field of
    // another page fails too.
    EXPECT_EQ(std::memcmp(f.record.get(), before.get(), sizeof(UserSetting)), 0) << "tab " << tab;
    EXPECT_TRUE(f.messages.empty()) << tab;
  }
}

TEST(SettingsPages, EnablingRules) {
  // A row with no clicks checks the state straight after loading the sample; a row for the same
  // control with a click shows it flipped, as 1007 on tab 4 is by 1095.
  struct Rule {
    int tab;
    std::vector<int> clicks;  // check boxes and radios clicked, in order
    int control;
    bool enabled;
  } rules[] = {
      {0, {}, 1021, false},       {0, {1012}, 1021, true},   {0, {}, 1023, true},
      {0, {1022}, 1023, false},   {0, {}, 1019, true},       {0, {1016}, 1019, false},
      {0, {}, 1054, true},        {1, {}, 1028, true},       {1, {1026}, 1028, false},
      {3, {}, 1008, true},        {3, {1031}, 1008, false},  {3, {1012}, 1030, false},
      {4, {}, 1007, true},        {4, {1095}, 1007, false},  {4, {1095}, 1096, true},
      {4, {1012}, 1095, false},   {4, {1012}, 1008, true},
  };
  for (const Rule& r : rules) {
    PageFixture f(r.tab);
    // click() toggles and signals as a mouse click would, but does nothing on a disabled button.
    // The fixture is new for each row, so clicks do not add up between rows.
    for (int id : r.clicks) layout::Control<QAbstractButton>(f.page.get(), id)->click();
    EXPECT_EQ(f.Enabled(r.control), r.enabled) << "tab " << r.tab << " control " << r.control;
  }
  // Production mode other than High scan disables the high-scan source.
  PageFixture mp(0);
  mp.Ctl<CCustomComboBox>(1004)->setCurrentIndex(0);
  EXPECT_FALSE(mp.Enabled(1054));
}

TEST(SettingsPages, HexFieldsAndCycles) {
  PageFixture product(1);
  EXPECT_EQ(product.Ctl<QLineEdit>(1007)->text(), QStringLiteral("1E3D"));
  product.Ctl<QLineEdit>(1008)->setText(QStringLiteral("abcd"));
  ASSERT_TRUE(product.page->SaveSettings());
  EXPECT_EQ(product.record->PID, 0xABCD);
  // An empty field is refused with a message; nothing is stored.
  product.Ctl<QLineEdit>(1013)->setText(QString());
  // Valid by itself: PID staying 0xABCD shows that the empty field holds back the other fields as
  // well.
  product.Ctl<QLineEdit>(1008)->setText(QStringLiteral("1"));
  EXPECT_FALSE(product.page->SaveSettings());
  EXPECT_EQ(product.record->PID, 0xABCD);
  EXPECT_EQ(product.messages.size(), 1u);
  // Texts longer than the field are cut to it.
  product.Ctl<QLineEdit>(1013)->setText(QStringLiteral("0100"));
  // setText cuts to the edit's own limit, so the limit is raised to let 70 characters reach the
  // save, which then has to do the cutting.
  product.Ctl<QLineEdit>(1011)->setMaxLength(100);
  product.Ctl<QLineEdit>(1011)->setText(QString(70, 'v'));
  ASSERT_TRUE(product.page->SaveSettings());
  EXPECT_EQ(text::FromField(product.record->VendorString), std::string(63, 'v'));

  PageFixture mp(0);
  auto* cycles = mp.Ctl<CCustomComboBox>(1507);
  EXPECT_EQ(cycles->currentText(), QStringLiteral("33 ns"));
  cycles->setCurrentIndex(5);  // 75 ns
  ASSERT_TRUE(mp.page->SaveSettings());
  // 146 is 0x92, the code shared by 50 ns and 75 ns. Loading it picks the 50 ns item, so a choice
  // of 75 ns does not survive a reload.
  EXPECT_EQ(mp.record->CycleIndex, 146);
  mp.page->LoadSettings();
  EXPECT_EQ(cycles->currentText(), QStringLiteral("50 ns"));
  // The mode list reads "3 - High scan" for mode 2.
  EXPECT_TRUE(mp.Ctl<CCustomComboBox>(1004)->currentText().startsWith(QStringLiteral("3 - ")));
}

TEST(SettingsPages, DiskTypesAndChecks) {
  PageFixture f(2);
  auto* page = static_cast<CQorPageDisk*>(f.page.get());
  EXPECT_EQ(page->DiskCount(), 2);
  EXPECT_TRUE(f.Enabled(1145));   // disk 2
  EXPECT_FALSE(f.Enabled(1146));  // disk 3
  auto* type = f.Ctl<CCustomComboBox>(1048);
  // Choosing the type changes other controls by itself: the sizing, the path, and 1012, which ends
  // up checked but locked. These effects are checked before the sizing is changed by hand.
  type->setCurrentIndex(3);  // Encrypt disk
  EXPECT_EQ(f.Ctl<CCustomComboBox>(1144)->currentIndex(), 1);  // Copy file fize
  EXPECT_TRUE(f.Ctl<QLineEdit>(1011)->text().endsWith(QStringLiteral("Login/login.exe")));
  EXPECT_TRUE(layout::Control<QAbstractButton>(page, 1012)->isChecked());
  EXPECT_FALSE(f.Enabled(1012));
  EXPECT_TRUE(f.Enabled(1013));
  // Encrypted, sized by a given capacity, disk 2 not automatic: 4 disks.
  f.Ctl<CCustomComboBox>(1144)->setCurrentIndex(2);
  f.Ctl<CCustomComboBox>(1145)->setCurrentIndex(2);
  // Two disks of given capacity make 3, and the encrypted type adds one.
  EXPECT_EQ(page->DiskCount(), 4);
  type->setCurrentIndex(5);  // 1.44 Floppy
  EXPECT_EQ(f.Ctl<CCustomComboBox>(1144)->currentIndex(), 2);
  EXPECT_EQ(f.Ctl<QLineEdit>(1007)->text(), QStringLiteral("2"));
  // LUN 1 set to "2": LUN 2 (which held it) moves to the free "1".
  f.Ctl<CCustomComboBox>(1148)->setCurrentIndex(1);
  EXPECT_EQ(f.Ctl<CCustomComboBox>(1149)->currentIndex(), 0);

  // Refusals: a given capacity of 0 on disk 2, then a unit beyond the count.
  f.Ctl<QLineEdit>(1008)->setText(QStringLiteral("0"));
  EXPECT_FALSE(page->SaveSettings());
  EXPECT_EQ(f.messages.back(), LoadResString(20008));
  // Both disks automatic and a type that adds none leave one disk, so unit index 0 is the last
  // within the count and index 1 is refused.
  f.Ctl<CCustomComboBox>(1144)->setCurrentIndex(0);
  f.Ctl<CCustomComboBox>(1145)->setCurrentIndex(0);
  type->setCurrentIndex(0);
  f.Ctl<CCustomComboBox>(1148)->setCurrentIndex(1);
  EXPECT_FALSE(page->SaveSettings());
  EXPECT_EQ(f.messages.back(), LoadResString(20012));
  // After a refused save on this page the record can already hold the new count; the sample had 2.
  EXPECT_EQ(f.record->DiskNum, 1);
  // The preview follows the controls.
  page->RefreshPreview();
  EXPECT_EQ(page->Preview().DiskNum, 1);
}

TEST(SettingsPages, BinEditsAndUpgradeSwitch) {
  PageFixture f(3);
  auto* page = static_cast<CQorPageCapacity*>(f.page.get());
  auto* list = f.Ctl<CBinListBox>(1032);
  ASSERT_EQ(list->count(), 80);
  EXPECT_EQ(list->BinText(0), "8000#00ff00");
  EXPECT_EQ(list->BinText(1), "4000#0000ff");
  // A second bin of 4000 MB is refused.
  page->OnBinCapacityChanged(4000, 5);
  EXPECT_EQ(f.messages, std::vector<std::string>{LoadResString(CQorPageCapacity::kDuplicateBinText)});
  EXPECT_EQ(list->BinText(5), "[Empty]");
  // The list is sorted again after an edit: 16000 entered in row 5 moves to row 0, with 8000 and
  // 4000 behind it. That is why the 4000 MB bin is then emptied at row 2 and not row 1.
  page->OnBinCapacityChanged(16000, 5);
  EXPECT_EQ(list->BinText(0), "16000#000000");
  page->OnBinCapacityChanged(0, 2);  // the old 4000 MB bin emptied
  page->OnBinColorChanged(0x123456, 79);
  ASSERT_TRUE(page->SaveSettings());
  EXPECT_EQ(f.record->Bins[0].Capacity, 16000u);
  EXPECT_EQ(f.record->Bins[1].Capacity, 8000u);
  EXPECT_EQ(f.record->Bins[2].Capacity, 0u);
  // The coloured empty bin keeps its colour, capacity 0.
  bool coloured = false;
  // Looked for in the whole array, since sorting may have moved the bin from row 79.
  for (const CapacityBin& b : f.record->Bins) coloured |= b.Capacity == 0 && b.Color == 0x123456;
  EXPECT_TRUE(coloured);
  // No UIConfig.ini: the upgrade switch is hidden and saved as 0.
  f.record->UpgradeCap = 1;
  f.page->LoadSettings();
  ASSERT_TRUE(f.page->SaveSettings());
  EXPECT_EQ(f.record->UpgradeCap, 0);
  EXPECT_EQ(f.record->Pass360, 1);
}

TEST(SettingsPages, WheelScrollsTheBinList) {
  PageFixture f(3);
  // The host is sized and shown so that the list is laid out and its scroll bar has a range; the
  // assertion on maximum() stops the test if there is nothing to scroll.
  f.host.resize(600, 400);
  f.host.show();
  auto* list = f.Ctl<CBinListBox>(1032);
  QWidget* rows = list->viewport();
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const QPointF at(rows->width() / 2.0, rows->height() / 2.0);
  QWheelEvent wheel(at, rows->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  // The event goes to the viewport, where a scroll area receives wheel input; a delta of -120 is
  // one notch down and raises the bar's value.
  QCoreApplication::sendEvent(rows, &wheel);
  EXPECT_GT(bar->value(), 0);
}

TEST(SettingsPages, RangeEditAndTrackbarFollowEachOther) {
  PageFixture f(4);
  f.Ctl<QLineEdit>(1007)->setText(QStringLiteral("650"));
  // 650 is beyond the slider's end, so the slider stops at 500. It must not write that back into
  // the edit: the record still gets 650. In the other direction, 40 on the slider replaces the
  // text.
  EXPECT_EQ(f.Ctl<QSlider>(1052)->value(), 500);
  ASSERT_TRUE(f.page->SaveSettings());
  EXPECT_EQ(f.record->RWPercent, 650);
  f.Ctl<QSlider>(1052)->setValue(40);
  EXPECT_EQ(f.Ctl<QLineEdit>(1007)->text(), QStringLiteral("40"));
  f.Ctl<QLineEdit>(1007)->setText(QString());
  EXPECT_FALSE(f.page->SaveSettings());
}

TEST(SettingsPages, DisabledNumberEditsNeverRefuse) {
  // Each number edit disabled by its switch, holding a text that is no
  // whole number: saving neither refuses nor changes the record's value.
  struct Case {
    int tab;
    void (*prepare)(UserSetting&);
    int32_t UserSetting::*field;
  } cases[] = {
      {4, [](UserSetting& r) { r.IsRWTest = 0, r.RWPercent = -1; }, &UserSetting::RWPercent},
      {0, [](UserSetting& r) { r.OptimizeType = 0, r.CapLostPercent = -1; }, &UserSetting::CapLostPercent},
      {3, [](UserSetting& r) { r.IsFixCap = 0, r.FixCap = -1; }, &UserSetting::FixCap},
  };
  for (const Case& c : cases) {
    PageFixture f(c.tab);
    c.prepare(*f.record);
    // The fixture loaded the sample before prepare ran; loading again brings the switch and the -1
    // into the controls.
    f.page->LoadSettings();
    EXPECT_TRUE(f.page->SaveSettings()) << "tab " << c.tab;
    EXPECT_EQ((*f.record).*c.field, -1) << "tab " << c.tab;
    EXPECT_TRUE(f.messages.empty()) << "tab " << c.tab << ": " << (f.messages.empty() ? "" : f.messages[0]);
  }
  // In the dialog the Quality tab can be left and OK closes.
  auto record = SampleRecord();
  record->IsRWTest = 0;
  record->RWPercent = -1;
  CQorSettingDlg dlg(record.get(), nullptr);
  dlg.Tabs()->RequestCurrentIndex(4);
  // Leaving tab 4 saves it, and returning makes it the page that OK saves, so both ways out are
  // covered.
  dlg.Tabs()->RequestCurrentIndex(5);
  EXPECT_EQ(dlg.Tabs()->currentIndex(), 5);
  dlg.Tabs()->RequestCurrentIndex(4);
  dlg.OnOK();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(record->RWPercent, -1);
}

TEST(SettingsPages, EveryRefusalInBothLanguages) {
  // Each refusal a page can show, provoked in each language.
  using Provoke = void (*)(PageFixture&);
  struct Case {
    int tab;
    Provoke provoke;
  } cases[] = {
      {1, [](PageFixture& f) { f.Ctl<QLineEdit>(1007)->clear(); }},
      {0, [](PageFixture& f) { f.Ctl<QLineEdit>(1019)->clear(); }},
      {3, [](PageFixture& f) { f.Ctl<QLineEdit>(1008)->clear(); }},
      {3, [](PageFixture& f) { static_cast<CQorPageCapacity*>(f.page.get())->OnBinCapacityChanged(4000, 5); }},
      {4, [](PageFixture& f) { f.Ctl<QLineEdit>(1007)->clear(); }},
      {2, [](PageFixture& f) { f.Ctl<QLineEdit>(1007)->setText(QStringLiteral("0")); }},
      {2, [](PageFixture& f) { f.Ctl<CCustomComboBox>(1048)->setCurrentIndex(2); }},
      {2, [](PageFixture& f) { f.Ctl<CCustomComboBox>(1148)->setCurrentIndex(2); }},
  };
  const strings::UiLanguage before = strings::GetUiLanguage();
  auto messagesIn = [&](strings::UiLanguage language) {
    strings::SetUiLanguage(language);
    std::vector<std::string> all;
    for (const Case& c : cases) {
      PageFixture f(c.tab);
      c.provoke(f);
      // The result is not used: the duplicate bin is refused, with its message, while being
      // entered. The count below covers messages from the change and from the save together.
      f.page->SaveSettings();
      EXPECT_EQ(f.messages.size(), 1u) << "tab " << c.tab;
      // A missing message still takes a slot, so that index i means the same refusal in both lists
      // and the fixed indexes below stay right.
      all.push_back(f.messages.empty() ? std::string() : f.messages[0]);
    }
    return all;
  };
  const std::vector<std::string> en = messagesIn(strings::UiLanguage::English);
  const std::vector<std::string> zh = messagesIn(strings::UiLanguage::SimplifiedChinese);
  strings::SetUiLanguage(before);
  auto ascii = [](const std::string& s) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and pass
    // as less than 0x80. An empty text counts as ASCII, hence the separate check for English.
    return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  };
  for (std::size_t i = 0; i < en.size(); ++i) {
    EXPECT_TRUE(!en[i].empty() && ascii(en[i])) << "English: " << en[i];
    EXPECT_FALSE(ascii(zh[i])) << "Chinese: " << zh[i];
  }
  EXPECT_EQ(zh[0], "VID: 请输入1到4位十六进制数字。");
  EXPECT_EQ(en[4], "Test range: please enter a whole number.");
}

TEST(SettingsPages, FlashChoiceAndItsCycle) {
  guitest::App();
  tandreltest::TempFolder folder;
  const std::string longId(30, 'C');
  CIniStore flashFile;
  flashFile.SetString("ADD7", "Name", "Alpha");
  // 17 is 0x11, which is 40 ns; 82 below is 0x52, 66 ns. The settings store later gives ADD7 81,
  // or 0x51, 33 ns, so the shown cycle tells where it came from.
  flashFile.SetString("ADD7", "RWCycleIndex", "17");
  flashFile.SetString("98DE", "RWCycleIndex", "82");
  flashFile.SetString(longId, "Name", "Long");
  const std::string path = folder.File("flash.bin");
  ASSERT_TRUE(flashFile.SaveFile(path));
  CFlashList flashes;
  ASSERT_TRUE(flashes.Load(path));
  flashes.BuildList();

  // Declared after the flash list, so the page, which is given a pointer to the list, is destroyed
  // before it.
  PageFixture f(0);
  auto settingsStore = std::make_unique<CIniStore>();
  settingsStore->SetString("Cycle", "ADD7", "81");
  f.record->Store = RegisterIniStore(std::move(settingsStore));
  f.record->IsSpecFlash = 0;
  f.page->m_pFlashList = &flashes;
  f.page->LoadSettings();
  auto* list = f.Ctl<CCustomComboBox>(1021);
  ASSERT_EQ(list->count(), 3);
  // Rows are in the order of the IDs, not of the SetString calls, and a flash without a Name is
  // shown as unknown.
  EXPECT_EQ(list->itemText(0).toStdString(), settings::FlashItemText("98DE", "Unknown Flash"));
  EXPECT_EQ(list->itemText(1).toStdString(), settings::FlashItemText("ADD7", "Alpha"));
  // No drive attached (empty flash in use): nothing is chosen, and saving
  // keeps the asked-for flash.
  EXPECT_EQ(list->currentIndex(), -1);
  ASSERT_TRUE(f.page->SaveSettings());
  EXPECT_EQ(text::FromField(f.record->SpecFlashId), "ADD7");
  // The settings store's cycle of a flash wins over the flash file's.
  auto* cycles = f.Ctl<CCustomComboBox>(1507);
  list->setCurrentIndex(1);
  EXPECT_EQ(cycles->currentText(), QStringLiteral("33 ns"));
  list->setCurrentIndex(0);
  EXPECT_EQ(cycles->currentText(), QStringLiteral("66 ns"));
  // An ID longer than the item's 26 columns is stored whole.
  list->setCurrentIndex(2);
  ASSERT_TRUE(f.page->SaveSettings());
  // The item text has room for 26 of the 30 characters, so the ID cannot be taken from the text.
  EXPECT_EQ(text::FromField(f.record->SpecFlashId), longId);
  DeleteIniStore(*f.record);
}
