// The settings dialog: one page at a time in a tab bar, working on the
// caller's copies of the settings record and the flash list. A page is
// saved into the record when it is left or at OK, and a page that refuses
// keeps its tab (and keeps the dialog open). Import replaces the copy's
// fields from a settings file (its own store and the flash in use stay);
// Export writes the copy's store as it was when the dialog opened.
#pragma once
#include <memory>

#include "gui/settings/ScrollChildDialog.h"
#include "gui/windows/CustomDialog.h"

class CCustomTabCtrl;

class CQorSettingDlg : public CCustomDialog {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 104;
  static constexpr int kTabId = 1004;
  static constexpr int kImportId = 3;
  static constexpr int kExportId = 4;

  CQorSettingDlg(UserSetting* setting, CFlashList* flashList, QWidget* parent = nullptr);
  ~CQorSettingDlg() override;

  void ShowPage(int tab);
  CScrollChildDialog* Page() const { return m_pPage.get(); }
  CCustomTabCtrl* Tabs() const { return m_tab; }
  // The tab bar's rectangle less the tab row and a margin of 3.
  QRect PageArea() const;

  void OnOK() override;
  void OnCommand(int id, int code = 0) override;
  void OnImport();
  void OnExport();

 private:
  bool LeavePage();

  CCustomTabCtrl* m_tab;
  std::unique_ptr<CScrollChildDialog> m_pPage;
  UserSetting* m_pSetting;
  CFlashList* m_pFlashList;
};

// A new page object of a tab (0-5), not yet placed.
std::unique_ptr<CScrollChildDialog> MakeSettingsPage(int tab);
