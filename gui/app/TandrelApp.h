// The program's application object: the start-up in its fixed order (one
// program per station folder, the crash handler, the settings and the
// flash list, the palette, the product type) and then the main window;
// what the operator is asked goes through injectable prompts.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "gui/app/MainDialog.h"

namespace app {

class InstanceLock;

enum class PromptIcon { Information, Error, Warning };

struct AppPrompts {
  std::function<void(const std::string& text, PromptIcon icon)> message;
  // A Yes/No question with No as the default; true for Yes.
  std::function<bool(const std::string& caption, const std::string& text)> confirm;
  // The product-type dialog preselected with `current`: 0 or 1, -1 for Cancel.
  std::function<int(int current)> productType;
};
// The Qt message boxes and dialogs.
AppPrompts QtPrompts();

// The start-up messages.
inline constexpr const char* kSecondInstanceText = "A same process is running!";
inline constexpr const char* kNoUserConfigText = "Can't load user config file!";
inline constexpr const char* kNoFlashConfigText = "Can't load falsh config file!";
inline constexpr const char* kConfirmCaption = "重要提醒";
inline constexpr const char* kConfirmText =
    "重要提醒:\n\n      你目前选择 [成品开卡] , 请再次确认是否没有在测试架上量产?";
inline constexpr const char* kLastCrashText =
    "The last run ended with a software fault; its report is debug/dumpfile.dmp in the station folder.\n"
    "上次运行出现软件异常, 报告见站点目录 debug/dumpfile.dmp。";

class CTandrelApp {
 public:
  enum class Start { Ready, SecondInstance, NoUserConfig, NoFlashConfig, Cancelled };

  explicit CTandrelApp(AppPrompts prompts);
  ~CTandrelApp();

  // Start-up up to the main window, for the station folder (ends with '/').
  // `runtimeFolder` holds the instance lock (empty: the user's). A second
  // Prepare is not supported.
  Start Prepare(const std::string& stationFolder, const std::string& runtimeFolder = {});
  // Prepare, then the main window on the station of the environment until it
  // closes; the process's exit code (0 also for the ends before the window).
  int InitInstance(const std::string& stationFolder);

  // Unattended runs: the product type answered beforehand, and the
  // autopilot's folder and number of drives (none when the folder is empty).
  int presetProductType = -1;
  std::string autopilotFolder;
  int autopilotDrives = 16;

  UserSetting& Setting() { return m_setting; }
  CFlashList& FlashList() { return m_flashList; }
  int ProductType() const { return m_productType; }
  int PortCount() const { return m_portCount; }

 private:
  AppPrompts m_prompts;
  UserSetting m_setting{};
  CFlashList m_flashList;
  int m_productType = -1;
  int m_portCount = 0;
  int m_font = -1;
  std::unique_ptr<InstanceLock> m_lock;
};

}  // namespace app

// The program's entry for the launcher: the application object's life, with
// the Qt application already made.
extern "C" int TandrelAppMain(int argc, char** argv);
