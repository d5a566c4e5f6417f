/*
 * Runs the settings dialog, which keeps one page open at a time and edits the caller's record
 * directly. Changing tabs first calls LeavePage, which saves and destroys the open page, and then
 * ShowPage, which builds the next one and loads it from the record. A page that refuses to save
 * blocks the tab change and OK alike. Import replaces the record and rebuilds the page; export
 * writes the record's INI store to a file.
 */
#include "gui/settings/SettingsDialog.h"

#include <cstring>

#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "gui/controls/CustomTabCtrl.h"
#include "gui/settings/PageCapacity.h"
#include "gui/settings/PageDisk.h"
#include "gui/settings/PageMPSetting.h"
#include "gui/settings/PageProduct.h"
#include "gui/settings/PageTests.h"
#include "strings/StringTable.h"

namespace {

using layout::ControlSpec;
using layout::Kind;

constexpr ControlSpec kControls[] = {
    {CQorSettingDlg::kTabId, Kind::Tab, 5, 5, 336, 230, {}},
    {CQorSettingDlg::kImportId, Kind::Button, 5, 241, 50, 14, {0, "Import", "导入"}},
    {CQorSettingDlg::kExportId, Kind::Button, 60, 241, 50, 14, {0, "Export", "导出"}},
    {layout::IDOK, Kind::Button, 236, 241, 50, 14, {0, "OK", "确定"}},
    {layout::IDCANCEL, Kind::Button, 291, 241, 50, 14, {0, "Cancel", "取消"}},
};
constexpr layout::DialogTemplate kTemplate{
    CQorSettingDlg::kTemplateId, {0, "Setting", "设置"}, "MS Shell Dlg", 8, layout::kShellDlg8, 346, 260, 0,
    kControls};

// Tab texts in tab order; "WebKey" (2005) has no page.
constexpr unsigned kTabTexts[] = {2000, 2001, 2002, 2003, 2004, 2006};

const settings::FileRequest kIniFiles{"Ini file(*.ini);;all files(*.*)", "ini", ""};

}  // namespace

// The cases are tab positions and have to follow the order of kTabTexts; position 5 carries text
// 2006. Another number gives null, and ShowPage then returns without a new page.
std::unique_ptr<CScrollChildDialog> MakeSettingsPage(int tab) {
  switch (tab) {
    case 0: return std::make_unique<CQorPageMPSetting>();
    case 1: return std::make_unique<CQorPageProduct>();
    case 2: return std::make_unique<CQorPageDisk>();
    case 3: return std::make_unique<CQorPageCapacity>();
    case 4: return std::make_unique<CQorPageH2Test>();
    case 5: return std::make_unique<CQorPageShow>();
    default: return nullptr;
  }
}

CQorSettingDlg::CQorSettingDlg(UserSetting* setting, CFlashList* flashList, QWidget* parent)
    : CCustomDialog(kTemplate, parent), m_pSetting(setting), m_pFlashList(flashList) {
  m_tab = layout::Control<CCustomTabCtrl>(ClientArea(), kTabId);
  for (unsigned id : kTabTexts) m_tab->addTab(QString::fromStdString(LoadResString(id)));
  m_tab->SetChangingHandler([this](int, int) { return LeavePage(); });
  // Connected after the tabs are added, because the first addTab already emits currentChanged; the
  // first page is shown explicitly below.
  connect(m_tab, &QTabBar::currentChanged, this, [this](int tab) { ShowPage(tab); });
  ShowPage(0);
}

CQorSettingDlg::~CQorSettingDlg() = default;

QRect CQorSettingDlg::PageArea() const {
  QRect area = m_tab->geometry();
  // With the tab control at top 10 and a header of 20, the area starts at 10 + 20 + 2 + 3 = 35.
  area.setTop(area.top() + m_tab->HeaderHeight() + 2);
  return area.adjusted(3, 3, -3, -3);
}

void CQorSettingDlg::ShowPage(int tab) {
  const QRect area = PageArea();
  std::unique_ptr<CScrollChildDialog> page = MakeSettingsPage(tab);
  if (!page) return;
  const bool framed = page->height() > area.height();
  page->Create(ClientArea(), framed);
  page->m_pSetting = m_pSetting;
  page->m_pFlashList = m_pFlashList;
  // Needs both pointers set above, and fills the page while it is still hidden.
  page->LoadSettings();
  page->MoveWindow(area);
  page->ShowWindow(true);
  m_pPage = std::move(page);
}

bool CQorSettingDlg::LeavePage() {
  // A refused save keeps the page open with the user's entries.
  if (m_pPage && !m_pPage->SaveSettings()) return false;
  m_pPage.reset();
  return true;
}

void CQorSettingDlg::OnOK() {
  if (m_pPage && !m_pPage->SaveSettings()) return;
  m_pPage.reset();
  accept();
}

void CQorSettingDlg::OnCommand(int id, int code) {
  if (code == 0 && id == kImportId) return OnImport();
  if (code == 0 && id == kExportId) return OnExport();
  CCustomDialog::OnCommand(id, code);
}

void CQorSettingDlg::OnImport() {
  const settings::Prompts& prompts = settings::CurrentPrompts();
  if (!prompts.openFile) return;
  const std::optional<std::string> path = prompts.openFile(this, kIniFiles);
  if (!path) return;
  // A clean record: fields the file lacks take their defaults, never what
  // the memory held.
  auto imported = std::make_unique<UserSetting>();
  std::memset(imported.get(), 0, sizeof(UserSetting));
  // Reads into a separate record, so a failed load leaves the current settings alone.
  const bool ok = LoadUserSetting(*imported, *path);
  if (ok) {
    // The store handle and the flash in use are not taken from the file: they are kept aside from
    // the copy that overwrites the whole record, then put back.
    const IniStoreHandle store = m_pSetting->Store;
    char16_t inUse[32];
    std::memcpy(inUse, m_pSetting->FlashIdInUse, sizeof inUse);
    std::memcpy(static_cast<void*>(m_pSetting), imported.get(), sizeof(UserSetting));
    m_pSetting->Store = store;
    std::memcpy(m_pSetting->FlashIdInUse, inUse, sizeof inUse);
    // Dropped without SaveSettings, which would write the old entries over the imported ones.
    m_pPage.reset();
    ShowPage(m_tab->currentIndex());
  }
  // Deletes the temporary record's store whether or not the load succeeded. The real record has
  // its own handle back by now.
  DeleteIniStore(*imported);
  if (prompts.message)
    prompts.message(this, LoadResString(ok ? 20107 : 20105),
                    ok ? settings::MessageIcon::None : settings::MessageIcon::Error);
}

void CQorSettingDlg::OnExport() {
  const settings::Prompts& prompts = settings::CurrentPrompts();
  if (!prompts.saveFile) return;
  const std::optional<std::string> path = prompts.saveFile(this, kIniFiles);
  if (!path) return;
  const CIniStore* store = ResolveIniStore(m_pSetting->Store);
  // A handle that resolves to no store counts as a failed export and gives the error message.
  const bool ok = store && store->SaveFile(*path);
  if (prompts.message)
    prompts.message(this, LoadResString(ok ? 20108 : 20106),
                    ok ? settings::MessageIcon::None : settings::MessageIcon::Error);
}
