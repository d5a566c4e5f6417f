/*
 * Runs the production window: the constructor builds the controls from a table, adds sixteen port
 * panels and creates the port manager, and a one-shot timer then starts the engine and its worker.
 * Port data flows one way, from the manager's queue through the 200 ms timer into the panels,
 * while start and finish events come directly through the sink on the UI thread. Commands flow the
 * other way, from buttons and panel menus to the manager. The window, the manager and the engine
 * share one UserSetting object, so a settings change is written into that object in place.
 * Teardown must stop the event source and the manager while the sink and panels still exist.
 */
#include "gui/app/MainDialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QGroupBox>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdlib>

#include "BuildSettings.h"
#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "engine/support/ProfileFile.h"
#include "gui/app/SmallDialogs.h"
#include "gui/app/StartupServices.h"
#include "gui/controls/ColorText.h"
#include "gui/controls/CustomButton.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/layout/DialogTable.h"
#include "gui/layout/UiLanguage.h"
#include "gui/ports/PortManager.h"
#include "gui/settings/SettingsDialog.h"
#include "gui/skin/SkinQt.h"
#include "gui/windows/InputDialog.h"
#include "gui/windows/UiThread.h"
#include "platform/arrivals/DeviceEventSource.h"
#include "platform/text/Utf.h"
#include "strings/StringTable.h"

namespace {

using layout::ControlSpec;
using layout::Kind;
using C = CQorTandrelDlg;

// Each row gives id, kind, x, y, width, height, text and flags, in dialog units. A text is either
// a string table number or 0 with an English and a Chinese literal. The hidden kColumnId rectangle
// must enclose every control of the right-hand column, because Layout moves exactly those controls
// whose geometry lies inside it. kGroup marks the first radio of a set, which keeps the language
// and production radios apart.
constexpr ControlSpec kMainControls[] = {
    {C::kSettingsGroupId, Kind::GroupBox, 6, 2, 560, 62, {C::kSettingsGroupId}},
    {1114, Kind::Static, 14, 14, 270, 10, {1114}},
    {1115, Kind::Static, 14, 26, 270, 10, {1115}},
    {1116, Kind::Static, 14, 38, 270, 10, {1116}},
    {1117, Kind::Static, 14, 50, 270, 10, {1117}},
    {1118, Kind::Static, 290, 14, 270, 10, {1118}},
    {1119, Kind::Static, 290, 26, 270, 10, {1119}},
    {1120, Kind::Static, 290, 38, 270, 10, {1120}},
    {1121, Kind::Static, 290, 50, 270, 10, {1121}},
    {C::kFrame1Id, Kind::GroupBox, 6, 68, 275, 170, {}},
    {C::kFrame2Id, Kind::GroupBox, 6, 242, 275, 170, {}},
    {C::kFrame3Id, Kind::GroupBox, 291, 68, 275, 170, {}},
    {C::kFrame4Id, Kind::GroupBox, 291, 242, 275, 170, {}},
    {C::kColumnId, Kind::Static, 574, 2, 120, 410, {}, layout::kHidden},
    {C::kVersionId, Kind::Static, 578, 6, 112, 10, {}},
    {C::kContactId, Kind::ColorText, 578, 18, 112, 12, {}},
    {C::kLockCaptionId, Kind::Static, 578, 34, 112, 10, {C::kLockCaptionId}},
    {C::kLockModeId, Kind::Combo, 578, 46, 112, 14, {}},
    {C::kLanguageGroupId, Kind::GroupBox, 578, 66, 112, 52, {C::kLanguageGroupId}},
    {C::kEnglishId, Kind::Radio, 586, 78, 96, 10, {0, "English", "English"}, layout::kGroup},
    {C::kSimplifiedId, Kind::Radio, 586, 90, 96, 10, {0, "简体中文", "简体中文"}},
    {C::kTraditionalId, Kind::Radio, 586, 102, 96, 10, {0, "繁体中文", "繁体中文"}},
    {C::kAutoStartId, Kind::CheckBox, 582, 126, 104, 12, {C::kAutoStartId}},
    {C::kStartId, Kind::Button, 582, 144, 104, 24, {C::kStartId}},
    {C::kSettingId, Kind::Button, 582, 174, 104, 24, {C::kSettingId}},
    {C::kRefreshId, Kind::Button, 582, 204, 104, 24, {C::kRefreshId}},
    {C::kStopId, Kind::Button, 582, 234, 104, 24, {C::kStopId}},
    {C::kLogId, Kind::Button, 582, 264, 104, 24, {C::kLogId}},
    {C::kExitId, Kind::Button, 582, 294, 104, 24, {C::kExitId}},
    {C::kModeGroupId, Kind::GroupBox, 578, 326, 112, 44, {0, "Production", "生产方式"}},
    {C::kFinishedId, Kind::Radio, 586, 340, 96, 10, {0, "成品开卡", "成品开卡"}, layout::kGroup | layout::kDisabled},
    {C::kSortingId, Kind::Radio, 586, 354, 96, 10, {0, "测试架Sorting", "测试架Sorting"}, layout::kDisabled},
    {0, Kind::Static, 578, 376, 112, 20, {0, "Support: see the station's supplier", "技术支持：请联系供应商"}},
};
constexpr layout::DialogTemplate kMainTemplate{
    C::kTemplateId, {0, "Tandrel MP Tool", "Tandrel 量产工具"}, "MS Shell Dlg", 8, layout::kShellDlg8, 700, 418,
    layout::kMinimizeBox | layout::kMaximizeBox, kMainControls};

std::string Text(unsigned id) { return LoadResString(id); }

// "S&etting" -> "Setting", "&&" -> "&".
QString WithoutMnemonic(const QString& text) {
  // An ampersand is dropped and the character after it is copied unseen, so "A && B" gives "A &
  // B". One at the very end has nothing to mark and stays.
  QString out;
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace

// ---- timers of the window

class CQorTandrelDlg::QtTimers : public ITimerHost {
 public:
  explicit QtTimers(CQorTandrelDlg* owner) : m_owner(owner) {}
  void SetTimer(int id, int periodMs) override {
    QTimer*& t = m_timers[id];
    // One QTimer is made per id and kept after KillTimer, so its timeout is connected only once.
    // Setting an id that is already running restarts it with the new period.
    if (t == nullptr) {
      t = new QTimer(m_owner);
      QObject::connect(t, &QTimer::timeout, m_owner, [this, id] { m_owner->OnTimer(id); });
    }
    t->start(periodMs);
  }
  void KillTimer(int id) override {
    auto it = m_timers.find(id);
    if (it != m_timers.end()) it->second->stop();
  }
  bool IsTimerSet(int id) const override {
    auto it = m_timers.find(id);
    return it != m_timers.end() && it->second->isActive();
  }

 private:
  CQorTandrelDlg* m_owner;
  std::map<int, QTimer*> m_timers;
};

// ---- the port manager's window side: everything through the one
// marshalling layer; started and finished wait for the panel (as a sent
// message does), the rest is posted.

class CQorTandrelDlg::Sink : public ports::IPortUiSink {
 public:
  explicit Sink(CQorTandrelDlg* dlg) : m_dlg(dlg) {}
  void PortStarted(int port) override {
    // The lambda carries its own QPointer copy and tests it on the UI thread, since the window may
    // be gone by the time the call runs there.
    QPointer<CQorTandrelDlg> dlg = m_dlg;
    ui::CallOnUiThread([dlg, port] {
      if (dlg) dlg->OnPortStarted(port);
    });
  }
  void PortFinished(int port) override {
    QPointer<CQorTandrelDlg> dlg = m_dlg;
    ui::CallOnUiThread([dlg, port] {
      if (dlg) dlg->OnPortFinished(port);
    });
  }
  void PortIndexMissing() override {}  // the window shows nothing for it
  void DeviceAccessProblem(const std::string& message) override {
    CQorTandrelDlg* dlg = m_dlg;
    ui::PostToUiThread(
        [dlg, message] {
          if (dlg->m_env.notice)
            dlg->m_env.notice(message);
          else
            QMessageBox::warning(dlg, dlg->windowTitle(), QString::fromStdString(message));
        },
        m_dlg);
  }

 private:
  QPointer<CQorTandrelDlg> m_dlg;
};

// ---- language

int UserLanguageIndex() {
  // The first variable that is set and not empty decides alone; later ones are not consulted. With
  // LC_ALL empty and LANG=zh_CN, the result comes from LANG if LC_MESSAGES is empty too.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return app::LanguageIndexOfLocale(v);
  }
  return app::LanguageIndexOfLocale("");
}

int SetUiLanguage(int index) {
  // The table has no Traditional Chinese texts: Simplified Chinese stands in.
  layout::SwitchUiLanguage(index == 0 ? strings::UiLanguage::English : strings::UiLanguage::SimplifiedChinese);
  return 1;
}

// ---- the window

CQorTandrelDlg::CQorTandrelDlg(MainDialogEnv env, QWidget* parent) : QDialog(parent), m_env(std::move(env)) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setFont(layout::TemplateFont(kMainTemplate));
  // OnCommand uses m_pm, which is created further down, so no step between here and there may
  // raise a command that reaches the manager.
  layout::BuildControls(this, kMainTemplate, [this](int id) { OnCommand(id); });
  resize(layout::ClientSize(kMainTemplate));
  // A QPushButton inside a QDialog is auto-default, so Enter would click it while it has the
  // focus. The panels' buttons get the same treatment below.
  for (QAbstractButton* b : findChildren<QAbstractButton*>())
    if (auto* p = qobject_cast<QPushButton*>(b)) p->setAutoDefault(false);
  if (auto* combo = layout::Control<CCustomComboBox>(this, kLockModeId))
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) { OnLockModeChange(i); });

  if (m_env.timers == nullptr) {
    m_ownTimers = std::make_unique<QtTimers>(this);
    m_timers = m_ownTimers.get();
  } else {
    m_timers = m_env.timers;
  }

  // The panels (their fonts: A and B 14 semi-bold, C 13 medium).
  QFont fontA(QStringLiteral("Arial"));
  fontA.setPixelSize(14);
  fontA.setWeight(QFont::DemiBold);
  QFont fontC(QStringLiteral("Arial"));
  fontC.setPixelSize(13);
  fontC.setWeight(QFont::Medium);
  for (int port = 0; port < 16; ++port) {
    // The window is passed twice: as the IPanelOwner the panel calls back, and as the Qt parent
    // that deletes it. The array therefore holds plain pointers.
    auto* panel = new CQorEntryItemDlg(port, this, this);
    panel->FlashLine()->m_font = fontA;
    panel->StateBox()->m_font = fontA;
    panel->TimeLabel()->setFont(fontC);
    QPalette pal = panel->TimeLabel()->palette();
    // A COLORREF keeps blue in its high byte, so 0xF96565 is red 0x65, green 0x65, blue 0xF9: a
    // light blue.
    pal.setColor(QPalette::WindowText, skin::FromColorRef(0xF96565));
    panel->TimeLabel()->setPalette(pal);
    for (QPushButton* b : panel->findChildren<QPushButton*>()) b->setAutoDefault(false);
    m_panels[static_cast<std::size_t>(port)] = panel;
  }

  ports::PortManagerConfig config;
  config.setting = m_env.setting;
  config.logFile = m_env.stationFolder + "Log.txt";
  config.uiConfigFile = m_env.stationFolder + "config/UIConfig.ini";
  // The sink comes first because the manager is handed its raw pointer. The member order in the
  // class matches, so the sink also outlives the manager.
  m_sink = std::make_unique<Sink>(this);
  m_pm = std::make_unique<ports::CPortManager>(m_env.engine, m_sink.get(), config);

  // Opening.
  const std::string extTitle = m_env.setting ? text::FromField(m_env.setting->ExtTitle) : std::string();
  const std::string versionDate =
      GetProfileText(m_env.stationFolder + "config/UIConfig.ini", "Config", "VersionDate", "").substr(0, 260);
  m_title = CaptionText(layout::TextOf(kMainTemplate.caption), extTitle, versionDate);
  setWindowTitle(m_title);
  // Product type 0 ticks the first radio and every other value the second. Both are disabled in
  // the table, so they only show the type the program was started with.
  if (auto* r = layout::Control<QRadioButton>(this, m_env.productType == 0 ? kFinishedId : kSortingId))
    r->setChecked(true);
  if (auto* link = layout::Control<CColorText>(this, kContactId)) {
    QFont fontD(QStringLiteral("Arial"));
    fontD.setPixelSize(11);
    fontD.setUnderline(true);
    link->m_font = fontD;
    link->m_clrText = 0xFF0000;
    link->m_rcMargin = QMargins(0, 0, 0, 0);
    link->SetWindowText("联系我们");
    link->setCursor(Qt::PointingHandCursor);
    // Clicks on the contact text reach OnCommand through eventFilter, so without this line the
    // text would do nothing.
    link->installEventFilter(this);
  }
  if (auto* version = layout::Control<QLabel>(this, kVersionId))
    version->setText(QStringLiteral("MP Ver ") + QString::fromLatin1(build_settings::kFileVersion));
  m_language = m_env.languageIndex >= 0 ? m_env.languageIndex : UserLanguageIndex();
  // The three language radios have consecutive ids, 1103 to 1105, so the index is an offset.
  // Clamping keeps the id inside that range: index 5 would tick 1105.
  if (auto* r = layout::Control<QRadioButton>(this, kEnglishId + std::min(std::max(m_language, 0), 2)))
    r->setChecked(true);
  // The language must be switched before ReloadTexts, which reads its strings for the current
  // language.
  SetUiLanguage(m_language);
  ReloadTexts();
  // The USB registry flags of the original have no counterpart here.
  m_timers->SetTimer(kTimerStart, 100);
  // An explicit call is needed because the resize event of a window not yet shown is held back
  // until it appears. Layout places the panels, so they must exist by now.
  Layout();
}

CQorTandrelDlg::~CQorTandrelDlg() {
  // Nothing may wait for this thread from now on: the port manager's end
  // stops the jobs and joins the worker, which may be calling the sink.
  ui::BeginUiShutdown();
  if (m_env.source != nullptr) m_env.source->Stop();
  // Reset here in the body and not left to member destruction, so the panels and timers are still
  // there while the worker winds down.
  m_pm.reset();
}

QString CQorTandrelDlg::CaptionText(const QString& title, const std::string& extTitle,
                                    const std::string& versionDate) {
  QString caption = title;
  if (!extTitle.empty()) caption += QStringLiteral(" - ") + QString::fromStdString(extTitle);
  if (!versionDate.empty()) caption += QStringLiteral("    ") + QString::fromStdString(versionDate);
  return caption;
}

// Only differences between two results have a meaning; the panels subtract a start value from a
// later one. The steady clock keeps run times right when the system time is changed.
std::int64_t CQorTandrelDlg::NowMs() {
  if (m_env.nowMs) return m_env.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CQorTandrelDlg::OnTimer(int id) {
  switch (id) {
    case kTimerStart:
      // Qt timers repeat, so this one is killed at its first tick. The flag also covers a timer
      // host that delivers the id again, which would otherwise initialise the engine twice.
      m_timers->KillTimer(kTimerStart);
      if (m_engineStarted) return;
      m_engineStarted = true;
      m_timers->SetTimer(kTimerRecords, 200);
      m_pm->SetUiLanguage(m_language);
      if (m_env.initializeRuncore)
        m_env.initializeRuncore(16, m_env.setting, m_env.flashList, ShowEngineMessage, AskEngineInput,
                                m_env.productType);
      // The worker starts last, after the language is set and the engine is initialised for
      // sixteen ports.
      m_pm->StartWorker(m_env.source);
      break;
    case kTimerRecords: {
      // The whole queue is drained at each tick and in order, so a later record for the same port
      // overrides an earlier one.
      ports::PortDisplayRecord r;
      while (m_pm->PopDisplayRecord(r)) ApplyRecord(r);
      // OnSetting overwrites the UserSetting that the manager and the engine were given by
      // pointer, so the button is off as long as one port is running.
      if (QWidget* setting = layout::FindControl(this, kSettingId)) setting->setEnabled(m_pm->RunningCount() == 0);
      break;
    }
    case kTimerAutoStart:
      // The second argument is 1 only here; the Refresh button, the panel menu and a settings
      // change pass 0.
      m_pm->Refresh(-1, 1);
      break;
    default:
      break;
  }
}

void CQorTandrelDlg::ApplyRecord(const ports::PortDisplayRecord& r) {
  if (r.port < 0 || r.port >= 16) return;
  UpdatePortPanel(*m_panels[static_cast<std::size_t>(r.port)], r);
}

void CQorTandrelDlg::OnPortStarted(int port) {
  if (port >= 0 && port < 16) m_panels[static_cast<std::size_t>(port)]->StartTiming();
}

void CQorTandrelDlg::OnPortFinished(int port) {
  if (port >= 0 && port < 16) m_panels[static_cast<std::size_t>(port)]->StopTiming();
}

void CQorTandrelDlg::OnCommand(int id) {
  switch (id) {
    case kStartId: m_pm->Start(-1); break;
    case kStopId: m_pm->Stop(-1); break;
    case kRefreshId: m_pm->Refresh(-1, 0); break;
    case kLogId: {
      const std::string log = m_env.stationFolder + "Log.txt";
      if (m_env.openFile)
        m_env.openFile(log);
      else
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(log)));  // a failure shows nothing
      break;
    }
    case kAutoStartId: {
      auto* box = layout::Control<QCheckBox>(this, kAutoStartId);
      // The new state is read from the box itself, and a missing box counts as off.
      const bool on = box != nullptr && box->isChecked();
      m_pm->SetAutoStart(on);
      if (on)
        m_timers->SetTimer(kTimerAutoStart, 1000);
      else
        m_timers->KillTimer(kTimerAutoStart);
      break;
    }
    case kSettingId: OnSetting(); break;
    // This goes straight to QDialog's reject. keyPressEvent swallows Escape, so that key does not
    // lead here.
    case kExitId: QDialog::reject(); break;
    case kEnglishId:
    case kSimplifiedId:
    case kTraditionalId: SetLanguage(id - kEnglishId); break;
    case kContactId:
      // m_contact is a QPointer and turns null if the dialog is deleted, so the next click builds
      // a new one instead of using a dead pointer.
      if (!m_contact) m_contact = new CQorIcSupportInfoDialog(this);
      m_contact->show();
      m_contact->raise();
      break;
    default: break;
  }
}

void CQorTandrelDlg::SetLanguage(int index) {
  m_language = index;
  SetUiLanguage(index);
  ReloadTexts();
  m_pm->SetUiLanguage(index);
}

void CQorTandrelDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) ReloadTexts();
  QDialog::changeEvent(event);
}

void CQorTandrelDlg::ReloadTexts() {
  // A control's id doubles as its string number. The search also goes into the port panels, and a
  // control whose id has no string in the current language keeps its text.
  for (QWidget* w : findChildren<QWidget*>()) {
    const int id = layout::ControlId(w);
    if (id < 0 || strings::FindString(static_cast<unsigned>(id), strings::GetUiLanguage()) == nullptr) continue;
    const QString text = QString::fromStdString(Text(static_cast<unsigned>(id)));
    if (auto* b = qobject_cast<CCustomButton*>(w))
      b->setText(WithoutMnemonic(text));  // the skinned button draws its text as it stands
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      b->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(w))
      l->setText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(w))
      g->setTitle(text);
    else
      continue;
    w->update();
  }
  if (auto* combo = layout::Control<CCustomComboBox>(this, kLockModeId)) {
    // Without the blocker the refill would run OnLockModeChange. With LockType 2, the first
    // addItem makes entry 0 current, so 0 would be stored, saved to disk and the ports rebound.
    const QSignalBlocker quiet(combo);
    combo->clear();
    for (unsigned id : {2050u, 2051u, 2052u}) combo->addItem(QString::fromStdString(Text(id)));
    if (m_env.setting) combo->setCurrentIndex(m_env.setting->LockType);
  }
  // Must follow the loop, which can set the labels 1114 to 1121 back to their bare captions; this
  // call appends the values again.
  UpdateSettingLabels();
}

void CQorTandrelDlg::UpdateSettingLabels() {
  if (m_env.setting == nullptr) return;
  const UserSetting& s = *m_env.setting;
  const DiskSetting& disk = s.Disk[0];
  static const char* const kFat[] = {nullptr, "FAT32", "ExFat", "NTFS"};
  // The order matches the label ids: values[0] goes to 1114 and values[7] to 1121, so a new entry
  // needs a label in the same place. Coded fields are offsets from a base string number, so
  // ScanLevel 2 shows string 30003. FatFormat 2 shows "ExFat", while 0 or 4 falls back to string
  // 30040, which also keeps the null first entry of kFat unused. Only the first disk is shown.
  const std::string values[8] = {
      Text(30001 + static_cast<unsigned>(s.ScanLevel)),
      Text(10009 + static_cast<unsigned>(s.OptimizeType)),
      std::to_string(s.EccLevel),
      s.IsSpecFlash ? text::FromField(s.SpecFlashId).substr(0, 12) : Text(3900),
      Text(30020 + static_cast<unsigned>(disk.DiskType)),
      std::to_string(s.DiskNum),
      text::FromField(disk.Volume),
      disk.FatFormat >= 1 && disk.FatFormat <= 3 ? kFat[disk.FatFormat] : Text(30040),
  };
  for (int id = kFirstLabelId; id <= kLastLabelId; ++id)
    if (auto* l = layout::Control<QLabel>(this, id))
      l->setText(QString::fromStdString(Text(static_cast<unsigned>(id)) + values[id - kFirstLabelId]));
}

bool CQorTandrelDlg::SaveSettingFile() {
  // The fields go through SaveUserSetting before the store is written to disk. A store that can't
  // be resolved gives false, the same result as a failed write.
  SaveUserSetting(*m_env.setting);
  CIniStore* store = ResolveIniStore(m_env.setting->Store);
  return store != nullptr && store->SaveFile(m_env.stationFolder + "config/config.bin");
}

void CQorTandrelDlg::OnSetting() {
  if (m_env.setting == nullptr || m_env.flashList == nullptr) return;
  // The dialog edits copies, so a cancelled edit leaves the running settings alone. The copied
  // setting has a store of its own, and exactly one of the two stores is deleted below.
  UserSetting copy{};
  CopyUserSetting(*m_env.setting, copy);
  CFlashList flashCopy;
  flashCopy.CopyFrom(*m_env.flashList);
  text::ToField(m_pm->GetFlashId(), copy.FlashIdInUse);
  const bool ok = m_env.runSettings ? m_env.runSettings(copy, flashCopy, this) : [&] {
    CQorSettingDlg dlg(&copy, &flashCopy, this);
    return dlg.exec() == QDialog::Accepted;
  }();
  CIniStore* copyStore = ResolveIniStore(copy.Store);
  // OK marks the store as modified even if no field was changed, so the copy is always taken over
  // after OK. The branch below tests that flag and not the dialog's result.
  if (ok && copyStore != nullptr) copyStore->SetModified(true);
  bool saved = false;
  if (copyStore != nullptr && copyStore->IsModified()) {
    DeleteIniStore(*m_env.setting);  // the old store goes; the copy's becomes the program's
    *m_env.setting = copy;
    SaveSettingFile();
    saved = true;
  } else {
    DeleteIniStore(copy);
  }
  // The flash list is judged by its own store, apart from the settings, so either file can be
  // written without the other.
  if (flashCopy.GetStore() != nullptr && flashCopy.GetStore()->IsModified()) {
    m_env.flashList->CopyFrom(flashCopy);
    if (CIniStore* store = m_env.flashList->GetStore()) store->SaveFile(m_env.stationFolder + "config/flash.bin");
    saved = true;
  }
  if (saved) {
    m_env.flashList->BuildList();
    UpdateSettingLabels();
    m_pm->Refresh(-1, 0);
  }
}

void CQorTandrelDlg::OnLockModeChange(int selection) {
  // A combo without a current entry reports -1, which is ignored. Choosing the mode already in
  // force neither writes the file nor rebinds the ports.
  if (m_env.setting == nullptr || selection < 0 || selection == m_env.setting->LockType) return;
  m_env.setting->LockType = selection;
  // LockPort follows from the mode: 0 for mode 0, 1 for modes 1 and 2.
  m_env.setting->LockPort = selection != 0 ? 1 : 0;
  SaveSettingFile();
  m_pm->RebindPorts();
}

void CQorTandrelDlg::OnMenuCommand(int command) {
  QWidget* focus = QApplication::focusWidget();
  // The test works because a panel's port button is its direct child and ShowMenu gives that
  // button the focus. If the focus is elsewhere, the command is dropped.
  for (CQorEntryItemDlg* panel : m_panels)
    if (focus != nullptr && focus->parentWidget() == panel) return OnPortCommand(command, panel->Port());
}

void CQorTandrelDlg::OnPortCommand(int command, int port) {
  if (port < 0 || port >= 16) return;
  switch (command) {
    case kCmdPortStart: m_pm->Start(port); break;
    case kCmdPortStop: m_pm->Stop(port); break;
    case kCmdPortRefresh: m_pm->Refresh(port, 0); break;
    case kCmdCopyError:
      if (QClipboard* clip = QGuiApplication::clipboard())
        clip->setText(QString::fromStdString(m_pm->GetFullErrorMsg(port)));
      break;
    case kCmdInformation:
      if (!m_info) m_info = new CInformationDlg(this);
      m_info->ShowInformation(m_pm->GetInformationText(port));
      break;
    default: break;  // Eject has no handler; Debug is not offered
  }
}

// Returns 0 with the text filled in, or 1 for a panel that is not in this window, leaving the text
// untouched.
int CQorTandrelDlg::GetPortDetail(const CQorEntryItemDlg* panel, std::string& text) {
  for (CQorEntryItemDlg* p : m_panels)
    if (p == panel) {
      text = m_pm->GetDetailInfo(p->Port(), 2048);
      return 0;
    }
  return 1;
}

// QDialog itself would reject on Escape and click a default button on Enter. The other keys keep
// its handling.
void CQorTandrelDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: event->accept(); return;  // the window is not closed by them
    default: QDialog::keyPressEvent(event);
  }
}

bool CQorTandrelDlg::eventFilter(QObject* watched, QEvent* event) {
  // The event is watched, not consumed: the base class still gets it.
  if (event->type() == QEvent::MouseButtonRelease && watched == layout::FindControl(this, kContactId))
    OnCommand(kContactId);
  return QDialog::eventFilter(watched, event);
}

void CQorTandrelDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Layout();
}

void CQorTandrelDlg::Layout() {
  QWidget* column = layout::FindControl(this, kColumnId);
  QWidget* group = layout::FindControl(this, kSettingsGroupId);
  if (column == nullptr || group == nullptr) return;
  const int margin = 9;  // 6 units
  const QRect oldColumn = column->geometry();
  // QRect::right() is the last pixel inside, hence the extra 1. The shift puts the column's outer
  // edge 9 pixels from the window's edge, and gap keeps the space between group and column as it
  // was.
  const int dx = width() - margin - oldColumn.right() - 1;
  const int gap = oldColumn.left() - group->geometry().right() - 1;
  // Skipped when the column would land on or left of the group's left edge. The frames below are
  // still laid out.
  if (oldColumn.left() + dx > group->geometry().left()) {
    const QRect area = oldColumn;
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      // The column moves after the loop, since its old rectangle is the selection area. Panels and
      // separate child windows, such as the contact dialog, are not part of the column.
      if (w == column || qobject_cast<CQorEntryItemDlg*>(w) != nullptr || w->isWindow()) continue;
      if (area.contains(w->geometry())) w->move(w->x() + dx, w->y());
    }
    column->move(column->x() + dx, column->y());
    QRect g = group->geometry();
    g.setRight(column->geometry().left() - gap - 1);
    group->setGeometry(g);
    // The right-hand four labels start at the middle of the group: with left 10 and width 600 they
    // move to x 310. The left-hand four stay.
    for (int id = 1118; id <= 1121; ++id)
      if (QWidget* l = layout::FindControl(this, id)) l->move(g.left() + g.width() / 2, l->y());
  }
  // The four frames share the area below the settings, two by two.
  QWidget* first = layout::FindControl(this, kFrame1Id);
  if (first == nullptr) return;
  const QRect g = group->geometry();
  const QRect area(first->x(), first->y(), g.right() - first->x() + 1, height() - margin - first->y());
  // Each half gives up 5 pixels to leave a gap of 10: an area 800 wide has frames of 395, and 395
  // + 10 + 395 = 800.
  const int w = area.width() / 2 - 10 + 5, h = area.height() / 2 - 10 + 5;
  const int ids[4] = {kFrame1Id, kFrame2Id, kFrame3Id, kFrame4Id};
  for (int f = 0; f < 4; ++f) {
    QWidget* frame = layout::FindControl(this, ids[f]);
    // Frames fill column by column: frame index 1 is lower left with ports 4 to 7, index 2 is
    // upper right with ports 8 to 11.
    const int col = f / 2, row = f % 2;
    frame->setGeometry(area.x() + col * (w + 10), area.y() + row * (h + 10), w, h);
    const int perFrame = 4;
    // Two pixels stay free at the top and bottom: a frame 404 high gives four panels of 100. A
    // division remainder of up to 3 pixels is left at the bottom.
    const int panelH = (frame->height() - 4) / perFrame;
    for (int i = 0; i < perFrame; ++i) {
      CQorEntryItemDlg* panel = m_panels[static_cast<std::size_t>(f * perFrame + i)];
      panel->setGeometry(frame->x() + 2, frame->y() + 2 + i * panelH, frame->width() - 4, panelH);
      // Panels are siblings of the frames, not children, so they have to lie above them in the
      // stacking order to be seen and clicked.
      panel->raise();
    }
  }
}
