/*
 * Runs the program from command line to exit code. TandrelAppMain reads the options, fixes the
 * station folder and exports it, then InitInstance selects the storage backend, calls Prepare and
 * runs the main window until it closes. Prepare stops at the first step that fails and reports
 * which one through its Start value. Settings, flash list and instance lock are members of the
 * application object, so they outlive the window, which receives pointers to the first two.
 */
#include "gui/app/TandrelApp.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>

#include "engine/drive/RuncoreExports.h"
#include "engine/store/IniStoreRegistry.h"
#include "gui/app/Autopilot.h"
#include "gui/app/SmallDialogs.h"
#include "gui/app/StartupServices.h"
#include "gui/layout/UiLanguage.h"
#include "gui/ports/RuncoreEngine.h"
#include "gui/skin/SkinPalette.h"
#include "gui/skin/SkinQt.h"
#include "platform/arrivals/DeviceEventSource.h"
#include "platform/device/SimBackend.h"
#include "platform/device/StorageBackend.h"
#include "platform/paths/StationPaths.h"

namespace app {

AppPrompts QtPrompts() {
  AppPrompts p;
  p.message = [](const std::string& text, PromptIcon icon) {
    QMessageBox box(icon == PromptIcon::Error     ? QMessageBox::Critical
                    : icon == PromptIcon::Warning ? QMessageBox::Warning
                                                  : QMessageBox::Information,
                    QStringLiteral("Tandrel"), QString::fromStdString(text), QMessageBox::Ok);
    layout::SetStandardButtonTexts(box);
    box.exec();
  };
  p.confirm = [](const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No);
    // No is the default, so pressing Enter by habit does not confirm.
    box.setDefaultButton(QMessageBox::No);
    layout::SetStandardButtonTexts(box);
    return box.exec() == QMessageBox::Yes;
  };
  p.productType = [](int current) {
    CProductTypeDialog dlg(current);
    // Cancel yields -1, which Prepare treats as the end of the start-up.
    return dlg.exec() == QDialog::Accepted ? dlg.ProductType() : -1;
  };
  return p;
}

CTandrelApp::CTandrelApp(AppPrompts prompts) : m_prompts(std::move(prompts)) {}

CTandrelApp::~CTandrelApp() {
  if (m_font >= 0) QFontDatabase::removeApplicationFont(m_font);
  DeleteIniStore(m_setting);
  m_flashList.Free();
}

CTandrelApp::Start CTandrelApp::Prepare(const std::string& home, const std::string& runtimeFolder) {
  auto say = [&](const char* text, PromptIcon icon) {
    // Calling an empty std::function throws, so a missing message prompt is skipped.
    if (m_prompts.message) m_prompts.message(text, icon);
  };
  // The lock comes first: a second program must leave before it can take the first one's crash
  // mark or load its settings. It is held until this object is destroyed.
  m_lock = InstanceLock::Acquire(home, runtimeFolder);
  if (!m_lock) {
    say(kSecondInstanceText, PromptIcon::Information);
    return Start::SecondInstance;
  }
  InstallCrashHandler(home + "debug");
  if (TakeCrashMark(home + "debug")) say(kLastCrashText, PromptIcon::Warning);
  const QString font = QString::fromStdString(home + "fonts/CASTELAR.TTF");
  m_font = QFontDatabase::addApplicationFont(font);  // a missing font is no fault
  if (!LoadUserSetting(m_setting, home + "config/config.bin")) {
    say(kNoUserConfigText, PromptIcon::Error);
    return Start::NoUserConfig;
  }
  if (!m_flashList.Load(home + "config/flash.bin")) {
    say(kNoFlashConfigText, PromptIcon::Error);
    return Start::NoFlashConfig;
  }
  m_flashList.BuildList();
  BuildSkinPalette(ResolveIniStore(m_setting.Store), m_setting.ColorIndex);
  m_portCount = 16;
  // A preset type wins over the prompt, and with neither the type is 1. A preset such as 5 gets
  // past this choice but is rejected by the next check.
  const int type = presetProductType >= 0  ? presetProductType
                   : m_prompts.productType ? m_prompts.productType(m_productType)
                                           : 1;
  if (type != 0 && type != 1) return Start::Cancelled;
  m_productType = type;
  // Type 0 needs an explicit Yes unless it was preset for an unattended run. A missing confirm
  // prompt counts as No.
  if (type == 0 && presetProductType != 0 && !(m_prompts.confirm && m_prompts.confirm(kConfirmCaption, kConfirmText))) return Start::Cancelled;
  return Start::Ready;
}

int CTandrelApp::InitInstance(const std::string& home) {
  std::string error;
  std::shared_ptr<device::IStorageBackend> backend = device::BackendFromEnvironment(&error);
  // Failure is recognised by the error text, not by the returned pointer.
  if (!error.empty()) {
    if (m_prompts.message) m_prompts.message(error, PromptIcon::Error);
    return 2;
  }
  device::SetActiveBackend(backend);
  if (Prepare(home) != Start::Ready) return 0;

  const std::shared_ptr<sim::Station> simulated = device::SimStationOf(backend);
  // The arrival source must match the backend: simulated drives announce themselves through the
  // station object, real ones through udev.
  std::unique_ptr<arrivals::IDeviceEventSource> source =
      simulated ? arrivals::MakeSimArrivalSource(simulated) : arrivals::MakeUdevSource();
  MainDialogEnv env;
  env.setting = &m_setting;
  env.flashList = &m_flashList;
  env.productType = m_productType;
  env.stationFolder = home;
  // The simulated station keeps its own device time: the engine's waits are not slept.
  env.engine = ports::MakeRuncoreEngine({simulated != nullptr});
  env.initializeRuncore = [](int count, UserSetting* s, CFlashList* f, MessageCallback m, InputCallback i, int t) {
    InitializeRuncore(count, s, f, m, i, t);
  };
  // The window gets a bare pointer while source keeps ownership. The inner block destroys the
  // window first, and only then is the source released.
  env.source = source.get();
  {
    CQorTandrelDlg dlg(std::move(env));
    if (!autopilotFolder.empty()) new CAutopilot(&dlg, autopilotFolder, autopilotDrives);
    dlg.exec();
  }
  source.reset();
  device::SetActiveBackend(nullptr);
  return 0;
}

}  // namespace app

extern "C" int TandrelAppMain(int argc, char** argv) {
  app::CTandrelApp application(app::QtPrompts());
  // Each option takes the next argument as its value, so the loop stops one short of the end and
  // an option without a value in last place is ignored. Unknown arguments are passed over one at a
  // time.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--product-type") application.presetProductType = std::atoi(argv[++i]);
    else if (option == "--autopilot") application.autopilotFolder = argv[++i];
    else if (option == "--drives") application.autopilotDrives = std::atoi(argv[++i]);
  }
  // The folder is worked out before TANDREL_HOME is overwritten, since that variable is itself the
  // first candidate.
  const std::string home = app::StationFolderFromEnvironment();
  // The engine and every library below read the station folder from here.
  ::setenv("TANDREL_HOME", home.c_str(), 1);
  station::MakeFolders(home + "config");
  skin::InstallFontSubstitutes();
  return application.InitInstance(home);
}
