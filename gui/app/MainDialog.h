// The operator's main window: the current settings, sixteen port panels in
// four frames, the commands, Auto Start, the port-lock mode and the
// language. It owns the port manager, starts the engine 100 ms after it
// opens, takes the manager's display records into the panels every 200 ms
// and refreshes every port each second while Auto Start is ticked.
#pragma once
#include <QDialog>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/entry/Callbacks.h"
#include "gui/app/PortPanel.h"
#include "gui/app/SmallDialogs.h"
#include "gui/ports/EngineApi.h"

class CFlashList;
class QTimer;
struct UserSetting;

namespace arrivals {
class IDeviceEventSource;
}
namespace ports {
class CPortManager;
struct PortDisplayRecord;
}  // namespace ports

// The window's timers by id; tests drive them by hand.
class ITimerHost {
 public:
  virtual ~ITimerHost() = default;
  virtual void SetTimer(int id, int periodMs) = 0;
  virtual void KillTimer(int id) = 0;
  virtual bool IsTimerSet(int id) const = 0;
};

using InitializeRuncoreFn =
    std::function<void(int portCount, UserSetting*, CFlashList*, MessageCallback, InputCallback, int productType)>;

// What the window works with, all of it the caller's (and outliving the window).
struct MainDialogEnv {
  UserSetting* setting = nullptr;
  CFlashList* flashList = nullptr;
  int productType = 1;
  std::string stationFolder;  // ends with '/'
  std::shared_ptr<ports::IEngine> engine;
  InitializeRuncoreFn initializeRuncore;
  arrivals::IDeviceEventSource* source = nullptr;  // may be null
  ITimerHost* timers = nullptr;                    // null: the window's own Qt timers
  std::function<std::int64_t()> nowMs;             // null: the steady clock
  // Runs the settings dialog on the copies; true for OK. Null: the real dialog.
  std::function<bool(UserSetting&, CFlashList&, QWidget*)> runSettings;
  std::function<void(const std::string& path)> openFile;  // null: the desktop's viewer
  std::function<void(const std::string& text)> notice;    // null: a message box
  int languageIndex = -1;  // -1: from the user's locale
};

class CQorTandrelDlg : public QDialog, public IPanelOwner {
  Q_OBJECT
 public:
  static constexpr unsigned kTemplateId = 198;
  static constexpr int kTimerRecords = 8801;
  static constexpr int kTimerStart = 8802;
  static constexpr int kTimerAutoStart = 8803;
  enum ControlIds {
    kSettingId = 3, kLogId = 1006, kStartId = 1010, kStopId = 1011, kAutoStartId = 1012, kRefreshId = 1013,
    kLockModeId = 1015, kContactId = 1025, kExitId = 1061, kEnglishId = 1103, kSimplifiedId = 1104,
    kTraditionalId = 1105, kSettingsGroupId = 1106, kColumnId = 1107, kVersionId = 1108, kLanguageGroupId = 1109,
    kFrame1Id = 1110, kFrame2Id = 1111, kFrame3Id = 1112, kFrame4Id = 1113, kFirstLabelId = 1114,
    kLastLabelId = 1121, kLockCaptionId = 1152, kModeGroupId = 2009, kFinishedId = 2125, kSortingId = 2126,
  };

  explicit CQorTandrelDlg(MainDialogEnv env, QWidget* parent = nullptr);
  ~CQorTandrelDlg() override;

  void OnTimer(int id);
  void OnCommand(int id);
  void OnLockModeChange(int selection);
  void OnSetting();
  void ReloadTexts();
  void UpdateSettingLabels();
  void OnPortStarted(int port);
  void OnPortFinished(int port);
  // The panel menu's command for the panel that holds the focus.
  void OnMenuCommand(int command);

  // IPanelOwner
  int GetPortDetail(const CQorEntryItemDlg* panel, std::string& text) override;
  void OnPortCommand(int command, int port) override;
  std::int64_t NowMs() override;

  CQorEntryItemDlg* Panel(int port) const { return m_panels.at(static_cast<std::size_t>(port)); }
  ports::CPortManager& PortManager() const { return *m_pm; }
  int LanguageIndex() const { return m_language; }
  CInformationDlg* InformationWindow() const { return m_info; }
  bool EngineStarted() const { return m_engineStarted; }
  // The caption rule: the title, " - " and ExtTitle when set, four blanks and
  // VersionDate when set.
  static QString CaptionText(const QString& title, const std::string& extTitle, const std::string& versionDate);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Sink;
  class QtTimers;
  void Layout();
  void ApplyRecord(const ports::PortDisplayRecord& r);
  void SetLanguage(int index);
  bool SaveSettingFile();

  MainDialogEnv m_env;
  std::unique_ptr<QtTimers> m_ownTimers;
  ITimerHost* m_timers;
  std::unique_ptr<Sink> m_sink;
  std::unique_ptr<ports::CPortManager> m_pm;
  std::array<CQorEntryItemDlg*, 16> m_panels{};
  QPointer<CInformationDlg> m_info;
  QPointer<CQorIcSupportInfoDialog> m_contact;
  int m_language = 0;
  bool m_engineStarted = false;
  QString m_title;
};

// The language index of the user's locale (LC_ALL, LC_MESSAGES, LANG).
int UserLanguageIndex();
// Sets the program's language from the index (0 English; 1 and 2 Simplified
// Chinese, the table having no Traditional one); returns 1.
int SetUiLanguage(int index);
