/*
 * Drives the whole settings dialog over a mostly zeroed record and an in-memory ini store, with
 * message and file prompts replaced by lambdas so that outcomes can be read back without a user. A
 * page's edits reach the record when its tab is left or OK is pressed, and a page that refuses
 * holds both back. Import changes the record, while export writes the registered store, so the two
 * can differ within one test. The last test builds message boxes and file dialogs directly, under
 * a global UI language it switches.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QLineEdit>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <cstring>
#include <memory>

#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/controls/CustomScrollBar.h"
#include "gui/controls/CustomTabCtrl.h"
#include "gui/layout/UiLanguage.h"
#include "gui/settings/SettingsDialog.h"
#include "gui/settings/SettingsPrompts.h"
#include "gui/tests/support/QtApp.h"
#include "platform/text/Utf.h"
#include "strings/StringTable.h"
#include "tests/support/TempFolder.h"

namespace {

struct DialogFixture : guitest::UsesApp {
  tandreltest::TempFolder folder;
  UserSetting record{};
  std::vector<std::string> messages;
  std::optional<std::string> chosenFile;
  std::unique_ptr<CQorSettingDlg> dlg;

  DialogFixture() {
    std::memset(&record, 0, sizeof record);
    // Disk 0 keeps unit 0 from the zero fill, so the three disks hold distinct units 0, 1 and 2.
    record.Disk[1].Lun = 1;
    record.Disk[2].Lun = 2;
    record.RWPercent = 10;
    auto store = std::make_unique<CIniStore>();
    // Differs from the record, whose VID starts as 0: the export test can tell by 1234 that the
    // store was written and not the record.
    store->SetString("Config", "VID", "1234");
    store->SetString("Skin", "SkinIndex0", "c97e1c");
    record.Store = RegisterIniStore(std::move(store));
    text::ToField("98DE", record.FlashIdInUse);
    settings::Prompts& p = settings::CurrentPrompts();
    p.message = [this](QWidget*, const std::string& text, settings::MessageIcon) { messages.push_back(text); };
    // Both prompts read chosenFile at the time of the call, so a test sets it just before
    // importing or exporting; until then it is an empty optional.
    p.openFile = p.saveFile = [this](QWidget*, const settings::FileRequest&) { return chosenFile; };
    dlg = std::make_unique<CQorSettingDlg>(&record, nullptr);
    dlg->show();
  }
  // The dialog was given a pointer to the record, so it goes first; the store is then released
  // through the handle in the record.
  ~DialogFixture() {
    dlg.reset();
    DeleteIniStore(record);
  }
  template <class T>
  T* PageCtl(int id) {
    // Looks on the page shown at the moment, so the same id can give another control after a tab
    // change: 1007 is a line edit on tab 1 and a button on tab 5.
    return layout::Control<T>(dlg->Page(), id);
  }
};

}  // namespace

TEST(SettingsDialog, PagesInTheAreaAndTheTallDiskPageInAFrame) {
  DialogFixture f;
  const QRect area = f.dlg->PageArea();
  for (int tab = 0; tab < 6; ++tab) {
    f.dlg->Tabs()->RequestCurrentIndex(tab);
    // The page being left can refuse the request, so this also checks that the mostly zeroed
    // record is accepted by the pages on the way.
    ASSERT_EQ(f.dlg->Tabs()->currentIndex(), tab);
    CScrollChildDialog* page = f.dlg->Page();
    ASSERT_NE(page, nullptr);
    if (tab == 2) {
      ASSERT_NE(page->Frame(), nullptr);
      EXPECT_EQ(page->Frame()->geometry(), area);
      EXPECT_GT(page->height(), area.height());
      // The bar runs 0..(page - area + 80) with a page of 80.
      const scrollbar::ScrollInfo si = page->Frame()->GetScrollInfo();
      // With a page 300 pixels taller than the area, nMax is 380. The last position is 380 - 80 +
      // 1 = 301, and the page's y is its negative.
      EXPECT_EQ(si.nMax, page->height() - area.height() + 80);
      EXPECT_EQ(si.nPage, 80);
      // The wheel scrolls 20 pixels a step and stops at the last position.
      for (int i = 0; i < 100; ++i) page->ScrollByWheel(-120);
      EXPECT_EQ(page->y(), -(si.nMax - 80 + 1));
      QWheelEvent up(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
      // sendEvent delivers at once, so the position can be checked on the next line; +120 is one
      // wheel notch upwards, hence 20 pixels back from the end.
      QCoreApplication::sendEvent(layout::FindControl(page, 1144), &up);  // over a combo: still scrolls
      EXPECT_EQ(page->y(), -(si.nMax - 80 + 1) + 20);
    } else {
      EXPECT_EQ(page->Frame(), nullptr) << tab;
      EXPECT_EQ(page->geometry(), area) << tab;
    }
  }
}

TEST(SettingsDialog, RefusingPageKeepsItsTabAndTheDialogOpen) {
  DialogFixture f;
  f.dlg->Tabs()->RequestCurrentIndex(2);
  // Disk 1 sized by its files without a path: the page refuses.
  f.PageCtl<CCustomComboBox>(1144)->setCurrentIndex(1);
  EXPECT_FALSE(f.dlg->Tabs()->RequestCurrentIndex(3));
  EXPECT_EQ(f.dlg->Tabs()->currentIndex(), 2);
  EXPECT_EQ(f.messages.back(), LoadResString(20007));
  f.dlg->OnCommand(layout::IDOK);
  EXPECT_TRUE(f.dlg->isVisible());
  // Enter in an edit of the page acts as OK, refused the same way.
  const std::size_t before = f.messages.size();
  // Exactly one more message: the key press must lead to a single save attempt, not one from the
  // edit and another from the dialog.
  QTest::keyClick(f.PageCtl<QLineEdit>(1010), Qt::Key_Return);
  EXPECT_EQ(f.messages.size(), before + 1);
  EXPECT_TRUE(f.dlg->isVisible());
  f.dlg->OnCommand(layout::IDCANCEL);
  EXPECT_EQ(f.dlg->result(), QDialog::Rejected);
}

TEST(SettingsDialog, OkSavesThePageIntoTheRecord) {
  DialogFixture f;
  f.dlg->Tabs()->RequestCurrentIndex(1);
  f.PageCtl<QLineEdit>(1007)->setText(QStringLiteral("abcd"));
  f.dlg->Tabs()->RequestCurrentIndex(5);
  // Changing the tab has already saved the page with the VID; OK below then saves the page that is
  // open.
  EXPECT_EQ(f.record.VID, 0xABCD);
  layout::Control<QAbstractButton>(f.dlg->Page(), 1007)->setChecked(true);
  f.dlg->OnCommand(layout::IDOK);
  EXPECT_EQ(f.dlg->result(), QDialog::Accepted);
  EXPECT_EQ(f.record.ShowFlashID, 1);
}

TEST(SettingsDialog, ImportKeepsTheStoreAndTheFlashInUseExportWritesTheStore) {
  DialogFixture f;
  // An exported settings file with other values.
  CIniStore file;
  file.SetString("Config", "VID", "abcd");
  file.SetString("Config", "SnHeader", "IMP");
  file.SetString("Skin", "SkinIndex0", "0000ff");
  const std::string path = f.folder.File("imported.ini");
  ASSERT_TRUE(file.SaveFile(path));
  const IniStoreHandle store = f.record.Store;
  f.dlg->Tabs()->RequestCurrentIndex(1);
  f.PageCtl<QLineEdit>(1029)->setText(QStringLiteral("typed"));  // dropped by the import
  f.chosenFile = path;
  f.dlg->OnImport();
  EXPECT_EQ(f.messages.back(), LoadResString(20107));
  EXPECT_EQ(f.record.VID, 0xABCD);
  EXPECT_EQ(text::FromField(f.record.SnHeader), "IMP");
  EXPECT_EQ(f.record.Store, store);
  EXPECT_EQ(text::FromField(f.record.FlashIdInUse), "98DE");
  // Display switches the file lacks take their defaults.
  EXPECT_EQ(f.record.ShowCapacity, 1);
  EXPECT_EQ(f.PageCtl<QLineEdit>(1029)->text(), QStringLiteral("IMP"));
  // The dialog's own store keeps its sections (Skin is not taken over).
  EXPECT_EQ(ResolveIniStore(store)->GetHex("Skin", "SkinIndex0", 0), 0xC97E1Cu);

  f.chosenFile = f.folder.File("missing.ini");
  f.dlg->OnImport();
  EXPECT_EQ(f.messages.back(), LoadResString(20105));
  // A failed load leaves the record as the first import set it.
  EXPECT_EQ(f.record.VID, 0xABCD);

  // Export writes the store as it was (the record's edits are not in it).
  f.chosenFile = f.folder.File("exported.ini");
  f.dlg->OnExport();
  EXPECT_EQ(f.messages.back(), LoadResString(20108));
  CIniStore exported;
  ASSERT_TRUE(exported.LoadFile(*f.chosenFile));
  // Import put 0xABCD in the record but left the store's VID alone, so the file still says 1234.
  EXPECT_EQ(exported.GetString("Config", "VID", ""), "1234");
  f.chosenFile = f.folder.File("no/such/folder/x.ini");
  f.dlg->OnExport();
  EXPECT_EQ(f.messages.back(), LoadResString(20106));
}

TEST(SettingsDialog, MessageBoxesAndFileDialogsSpeakTheProgramsLanguage) {
  guitest::App();
  const strings::UiLanguage before = strings::GetUiLanguage();
  struct Case {
    strings::UiLanguage language;
    const char *ok, *open, *save, *cancel, *fileName, *yes, *retry;
  } cases[] = {
      {strings::UiLanguage::English, "OK", "&Open", "&Save", "Cancel", "File name:", "&Yes", "&Retry"},
      {strings::UiLanguage::SimplifiedChinese, "确定", "打开(&O)", "保存(&S)", "取消", "文件名:", "是(&Y)", "重试(&R)"},
  };
  for (const Case& c : cases) {
    strings::SetUiLanguage(c.language);
    const auto box = settings::MakeMessageBox(nullptr, "x", settings::MessageIcon::Warning);
    EXPECT_EQ(box->button(QMessageBox::Ok)->text().toStdString(), c.ok);
    // The engine's questions use the other standard buttons.
    QMessageBox question(QMessageBox::Question, "", "", QMessageBox::Yes | QMessageBox::No | QMessageBox::Retry);
    layout::SetStandardButtonTexts(question);
    EXPECT_EQ(question.button(QMessageBox::Yes)->text().toStdString(), c.yes);
    EXPECT_EQ(question.button(QMessageBox::Retry)->text().toStdString(), c.retry);
    const settings::FileRequest ini{"Ini file(*.ini);;all files(*.*)", "ini", ""};
    const auto open = settings::MakeFileDialog(nullptr, ini, false);
    EXPECT_EQ(open->labelText(QFileDialog::Accept).toStdString(), c.open);
    EXPECT_EQ(open->labelText(QFileDialog::Reject).toStdString(), c.cancel);
    EXPECT_EQ(open->labelText(QFileDialog::FileName).toStdString(), c.fileName);
    EXPECT_EQ(settings::MakeFileDialog(nullptr, ini, true)->labelText(QFileDialog::Accept).toStdString(), c.save);
    EXPECT_EQ(settings::MakeFolderDialog(nullptr, "t", "/")->labelText(QFileDialog::Reject).toStdString(), c.cancel);
  }
  // The language is global, so it is put back for later tests; the checks above are EXPECTs, which
  // do not return early and skip this line.
  strings::SetUiLanguage(before);
}
