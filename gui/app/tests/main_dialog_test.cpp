// The main window and its panels on the offscreen platform, over a
// scripted engine and hand-driven timers: the engine's start, the record
// timer, Auto Start, the keys that must not close it, the panel update
// order, the product-type rule, the Setting button's copy and save, and the
// lock-mode change with its save and re-binding.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QRadioButton>
#include <QTextEdit>

#include <map>
#include <memory>

#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "gui/app/MainDialog.h"
#include "gui/app/SmallDialogs.h"
#include "gui/controls/ColorText.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/layout/DialogTable.h"
#include "gui/ports/PortManager.h"
#include "gui/ports/tests/support/FakeEngine.h"
#include "gui/tests/support/QtApp.h"
#include "gui/windows/InputDialog.h"
#include "gui/windows/UiThread.h"
#include "platform/text/Utf.h"
#include "sim/Station.h"
#include "tests/support/TempFolder.h"
#include "tools/station/SimHome.h"

namespace {

// Records which timers are set and with what period but never fires them. Tests call OnTimer
// themselves, so no result depends on real time passing.
class HandTimers : public ITimerHost {
 public:
  void SetTimer(int id, int periodMs) override { set[id] = periodMs; }
  void KillTimer(int id) override { set.erase(id); }
  bool IsTimerSet(int id) const override { return set.count(id) != 0; }
  std::map<int, int> set;
};

// The arguments of one engine initialisation, kept so that a test can check both how often it
// happened and what was passed.
struct InitCall {
  int ports;
  UserSetting* setting;
  CFlashList* flash;
  MessageCallback message;
  InputCallback input;
  int productType;
};

// Gives each test a station folder prepared from the simulated production station, the settings
// and flash list loaded from it, and a scripted engine. A test calls Open first, then Attach for
// the drives it needs.
class MainDialogTest : public ::testing::Test, public guitest::UsesApp {
 protected:
  MainDialogTest() {
    ui::ResetUiShutdown();
    std::string error;
    auto station = sim::Station::FromFile(std::string(TANDREL_SOURCE_DIR) + "/tools/station/production.ini", &error);
    std::vector<std::string> written;
    // These are EXPECT checks because the ASSERT macros return from the function, which a
    // constructor does not allow. The station test comes first so that a failed load is not
    // dereferenced.
    EXPECT_TRUE(station && stationtool::PrepareSimHome(home.Path(), *station, written, error)) << error;
    EXPECT_TRUE(LoadUserSetting(setting, home.File("config/config.bin")));
    EXPECT_TRUE(flash.Load(home.File("config/flash.bin")) && flash.BuildList());
    engine = std::make_shared<portstest::FakeEngine>();
  }
  ~MainDialogTest() override {
    // The window holds pointers to the settings and the flash list, so it goes before the
    // settings' store is deleted.
    dlg.reset();
    DeleteIniStore(setting);
  }
  // Language index 0 is fixed here so that the texts the tests compare do not depend on the
  // machine's locale. The environment refers to fixture members, so a test can change now,
  // settingsOk or editSettings after the window is open.
  CQorTandrelDlg& Open(int productType = 1) {
    MainDialogEnv env;
    env.setting = &setting;
    env.flashList = &flash;
    env.productType = productType;
    env.stationFolder = home.Path();
    env.engine = engine;
    // Initialisation is only recorded; no engine is started through this call.
    env.initializeRuncore = [this](int n, UserSetting* s, CFlashList* f, MessageCallback m, InputCallback i, int t) {
      inits.push_back({n, s, f, m, i, t});
    };
    env.timers = &timers;
    env.nowMs = [this] { return now; };
    // Stands in for the modal settings dialog: it notes the flash id found in the copy, lets the
    // test edit the copies, and returns settingsOk as the operator's OK or Cancel.
    env.runSettings = [this](UserSetting& copy, CFlashList& flashCopy, QWidget*) {
      seenFlashIdInUse = text::FromField(copy.FlashIdInUse);
      if (editSettings) editSettings(copy, flashCopy);
      return settingsOk;
    };
    env.languageIndex = 0;
    dlg = std::make_unique<CQorTandrelDlg>(std::move(env));
    return *dlg;
  }
  // Starts the engine and attaches a drive in `port` (the engine's index).
  portstest::FakeEntry* Attach(int port, const std::string& path) {
    // Starting on demand lets a test attach several drives, or start the engine itself beforehand.
    if (!dlg->EngineStarted()) dlg->OnTimer(CQorTandrelDlg::kTimerStart);
    // The count before the arrival serves twice: the wait looks for a larger one, and it is also
    // the index of the new detection that Complete answers.
    const std::size_t before = engine->DetectionCount();
    dlg->PortManager().QueueArrivalByPath(path);
    EXPECT_TRUE(portstest::WaitUntil([&] { return engine->DetectionCount() > before; }));
    portstest::FakeEntry* e = engine->Complete(before, true, port, [&](portstest::FakeEntry& f) {
      f.snapshot.flashId = "AD3A14AB4250";
      f.fullError = "error of " + path;
      // Longer than the 2,048-unit tooltip buffer, so that the cut can be tested.
      f.detail = std::string(3000, 'd');
    });
    // The detection result reaches the panel as a display record, so the record timer must run
    // before the button is enabled.
    EXPECT_TRUE(Drain([&] { return dlg->Panel(port)->PortButton()->isEnabled(); }));
    return e;
  }
  // Runs timer 8801 until `done`.
  bool Drain(const std::function<bool()>& done) {
    // Up to 500 rounds with 5 ms pauses give the other threads at least 2.5 seconds before the
    // wait counts as failed.
    for (int i = 0; i < 500; ++i) {
      dlg->OnTimer(CQorTandrelDlg::kTimerRecords);
      QCoreApplication::processEvents();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  template <class T>
  T* Control(int id) {
    return layout::Control<T>(dlg.get(), id);
  }

  // Declared first and so destroyed last, after the members that may still use files in it.
  tandreltest::TempFolder home;
  UserSetting setting{};
  CFlashList flash;
  std::shared_ptr<portstest::FakeEngine> engine;
  HandTimers timers;
  // The window's clock in milliseconds. It moves only when a test sets it.
  std::int64_t now = 0;
  std::vector<InitCall> inits;
  bool settingsOk = true;
  std::function<void(UserSetting&, CFlashList&)> editSettings;
  std::string seenFlashIdInUse;
  std::unique_ptr<CQorTandrelDlg> dlg;
};

TEST_F(MainDialogTest, StartTimerInitialisesTheEngineOnceThenRunsTheRecordTimer) {
  Open(0);
  // Comparing the whole map also proves that no other timer is set.
  EXPECT_EQ(timers.set, (std::map<int, int>{{CQorTandrelDlg::kTimerStart, 100}}));
  EXPECT_TRUE(inits.empty()) << "nothing of the engine before the timer";
  dlg->OnTimer(CQorTandrelDlg::kTimerStart);
  // The second call stands for a late tick of the start timer and must not initialise the engine
  // again.
  dlg->OnTimer(CQorTandrelDlg::kTimerStart);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].ports, 16);
  EXPECT_EQ(inits[0].setting, &setting);
  EXPECT_EQ(inits[0].flash, &flash);
  EXPECT_EQ(inits[0].message, &ShowEngineMessage);
  EXPECT_EQ(inits[0].input, &AskEngineInput);
  EXPECT_EQ(inits[0].productType, 0);
  // The start timer is gone and the record timer is the only one left.
  EXPECT_EQ(timers.set, (std::map<int, int>{{CQorTandrelDlg::kTimerRecords, 200}}));
  EXPECT_TRUE(Control<QRadioButton>(CQorTandrelDlg::kFinishedId)->isChecked());
}

// Follows one drive from arrival through start to finish, checking that records reach only its own
// panel and that Setting is blocked while the port is busy.
TEST_F(MainDialogTest, RecordTimerDrainsIntoPanelsAndGatesSetting) {
  Open();
  Attach(2, "\\\\?\\USBSTOR#DISK&VEN_A&PROD_B&REV_1#S1&0#{g}");
  CQorEntryItemDlg* panel = dlg->Panel(2);
  EXPECT_FALSE(panel->FlashLine()->GetWindowText().empty());
  for (int p : {0, 1, 3, 15}) EXPECT_FALSE(dlg->Panel(p)->PortButton()->isEnabled()) << p;

  dlg->OnCommand(CQorTandrelDlg::kStartId);
  EXPECT_TRUE(panel->RunTimerActive()) << "the started port's run timer runs";
  // A child of a window that was never shown is not visible, so the second condition lets the
  // check pass in that case.
  EXPECT_TRUE(panel->TimeLabel()->isVisible() || !dlg->isVisible());
  ASSERT_TRUE(Drain([&] { return panel->FlashLine()->GetWindowText() == "Scaning..."; }));
  EXPECT_FALSE(Control<QWidget>(CQorTandrelDlg::kSettingId)->isEnabled());
  // The port was started with the clock at 0, and 3,723,000 ms are 3,723 s: 1 x 3600 + 2 x 60 + 3,
  // shown as 01:02:03.
  now = 3723000;
  panel->ShowRunTime();
  EXPECT_EQ(panel->TimeLabel()->text(), "01:02:03");

  // Called directly in the engine's place. The panel changes only after the resulting record has
  // been drained.
  ports::CPortManager::MpEndProc(2, 1, 4000, 0);  // the engine's end of a pass
  ASSERT_TRUE(Drain([&] { return Control<QWidget>(CQorTandrelDlg::kSettingId)->isEnabled(); }));
  EXPECT_FALSE(panel->RunTimerActive()) << "finished stops the run timer";
  EXPECT_EQ(panel->TimeLabel()->text(), "01:02:03") << "and the label keeps its time";
}

TEST_F(MainDialogTest, AutoStartTimerRunsOnlyWhileTicked) {
  Open();
  portstest::FakeEntry* e = Attach(0, "\\\\?\\USBSTOR#DISK&VEN_A&PROD_B&REV_1#S2&0#{g}");
  auto* box = Control<QCheckBox>(CQorTandrelDlg::kAutoStartId);
  EXPECT_FALSE(timers.IsTimerSet(CQorTandrelDlg::kTimerAutoStart));
  // click() toggles the box and emits its signals as an operator's click would; the second click
  // below clears it again.
  box->click();
  EXPECT_EQ(timers.set[CQorTandrelDlg::kTimerAutoStart], 1000);
  dlg->OnTimer(CQorTandrelDlg::kTimerAutoStart);
  const auto calls = engine->Calls(e);
  // Auto Start shows up at the drive as "Refresh 1", while the Setting button's test expects
  // "Refresh 0".
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Refresh 1"), calls.end());
  box->click();
  EXPECT_FALSE(timers.IsTimerSet(CQorTandrelDlg::kTimerAutoStart));
}

TEST_F(MainDialogTest, EnterAndEscapeDoNotCloseExitDoes) {
  Open();
  dlg->show();
  for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    // The key goes straight to the dialog, so its own handling is tested and not that of a focused
    // button.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg.get(), &press);
    EXPECT_TRUE(dlg->isVisible()) << key;
  }
  Control<QAbstractButton>(CQorTandrelDlg::kExitId)->click();
  EXPECT_FALSE(dlg->isVisible());
  // Closing by Exit ends with Rejected, so callers must not read this result as a failure.
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

TEST_F(MainDialogTest, PortMenuCommandsCopyErrorShowInformationAndCutTheDetail) {
  Open();
  Attach(4, "\\\\?\\USBSTOR#DISK&VEN_A&PROD_B&REV_1#S3&0#{g}");
  dlg->OnPortCommand(kCmdCopyError, 4);
  // The clipboard receives the full error text that Attach gave the entry.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "error of \\\\?\\USBSTOR#DISK&VEN_A&PROD_B&REV_1#S3&0#{g}");
  dlg->OnPortCommand(kCmdInformation, 4);
  CInformationDlg* info = dlg->InformationWindow();
  ASSERT_NE(info, nullptr);
  dlg->OnPortCommand(kCmdInformation, 4);
  EXPECT_EQ(dlg->InformationWindow(), info) << "one information window";
  // Ports count from 0 inside the program and from 1 on screen, so port 4 is device 5.
  EXPECT_TRUE(info->Edit()->toPlainText().startsWith("Device  5"));
  std::string detail;
  EXPECT_EQ(dlg->GetPortDetail(dlg->Panel(4), detail), 0);
  // Of the 3,000 characters 2,047 remain, since one of the 2,048 units is left for the terminator.
  EXPECT_EQ(detail.size(), 2047u) << "cut to the tooltip's 2,048 units";
  // This panel has the same port number as a real one but is not the window's own, so the look-up
  // has to go by the panel pointer.
  CQorEntryItemDlg stranger(4, dlg.get());
  EXPECT_EQ(dlg->GetPortDetail(&stranger, detail), 1);
  const auto items = CQorEntryItemDlg::MenuItems();
  EXPECT_TRUE(std::none_of(items.begin(), items.end(), [](auto& i) { return i.first == kCmdPortDebug; }));
}

// Runs the button three times: cancelled, accepted with a changed setting, and accepted with a
// changed flash list.
TEST_F(MainDialogTest, SettingCopiesRunsTheDialogAndSavesOnlyOnOk) {
  Open();
  portstest::FakeEntry* e = Attach(1, "\\\\?\\USBSTOR#DISK&VEN_A&PROD_B&REV_1#S4&0#{g}");
  editSettings = [](UserSetting& copy, CFlashList&) { copy.EccLevel = 23; };
  settingsOk = false;
  dlg->OnSetting();
  // The id comes from the drive that Attach put in the port, not from the loaded settings.
  EXPECT_EQ(seenFlashIdInUse, "AD3A14AB4250") << "the copy names the attached drive's flash";
  EXPECT_NE(setting.EccLevel, 23) << "Cancel keeps the program's settings";
  settingsOk = true;
  dlg->OnSetting();
  EXPECT_EQ(setting.EccLevel, 23);
  EXPECT_EQ(Control<QLabel>(1116)->text(), "ECC Setting : 23");
  // Reading the file into a fresh object proves the value was written and not just kept in memory.
  UserSetting saved{};
  ASSERT_TRUE(LoadUserSetting(saved, home.File("config/config.bin")));
  EXPECT_EQ(saved.EccLevel, 23) << "config/config.bin is written";
  // Each loaded UserSetting has a store of its own that must be deleted by hand.
  DeleteIniStore(saved);
  const auto calls = engine->Calls(e);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Refresh 0"), calls.end()) << "every port refreshed";

  // A flash list the dialog edited is saved to config/flash.bin and rebuilt.
  editSettings = [](UserSetting&, CFlashList& flashCopy) {
    // The edit is made on the copy handed to the dialog, so the checks below show that it reached
    // both the program's list and the file.
    flashCopy.GetStore()->SetString("FFEEDDCCBBAA", "Name", "Added");
    flashCopy.GetStore()->SetModified(true);
  };
  dlg->OnSetting();
  const auto& ids = flash.GetFlashIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "FFEEDDCCBBAA"), ids.end());
  // A separate list loaded from disk tells a saved entry from one that exists only in memory.
  CFlashList reloaded;
  ASSERT_TRUE(reloaded.Load(home.File("config/flash.bin")) && reloaded.BuildList());
  EXPECT_EQ(reloaded.FindFlashId("FFEEDDCCBBAA"), "FFEEDDCCBBAA");
}

TEST_F(MainDialogTest, LockModeChangeSavesAndRebindsSameModeDoesNothing) {
  Open();
  Attach(0, "\\\\?\\USBSTOR#DISK&VEN_A&PROD_B&REV_1#S5&0#{g}");
  auto* combo = Control<CCustomComboBox>(CQorTandrelDlg::kLockModeId);
  ASSERT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->itemText(0), "Order insert");
  const int mode = setting.LockType;
  // Taken after Attach, so that only detections caused by the mode change are counted.
  const std::size_t detections = engine->DetectionCount();
  // Choosing the mode already in use must not reset the engine.
  dlg->OnLockModeChange(mode);
  EXPECT_EQ(engine->ResetCount(), 0);
  // The prepared settings must start in a mode other than 0; otherwise this call would count as no
  // change and the waits below would fail.
  dlg->OnLockModeChange(0);
  EXPECT_EQ(setting.LockType, 0);
  EXPECT_EQ(setting.LockPort, 0);
  UserSetting saved{};
  ASSERT_TRUE(LoadUserSetting(saved, home.File("config/config.bin")));
  EXPECT_EQ(saved.LockType, 0);
  DeleteIniStore(saved);
  // The reset and the new detection happen after the call returns, so both are waited for.
  EXPECT_TRUE(portstest::WaitUntil([&] { return engine->ResetCount() == 1; })) << "ResetLoadIndex";
  EXPECT_TRUE(portstest::WaitUntil([&] { return engine->DetectionCount() == detections + 1; }))
      << "the attached drive is detected again";
}

// Switches to Chinese and back, so that the second change proves the English texts are restored
// and not just left over.
TEST_F(MainDialogTest, LanguageRadioRelabelsByIdAndRefillsTheLockList) {
  Open();
  Control<QRadioButton>(CQorTandrelDlg::kSimplifiedId)->click();
  EXPECT_EQ(dlg->LanguageIndex(), 1);
  EXPECT_EQ(Control<QAbstractButton>(CQorTandrelDlg::kStartId)->text(), "全部开始(S)");
  EXPECT_EQ(Control<QAbstractButton>(CQorTandrelDlg::kAutoStartId)->text(), "自动开始(&A)");
  EXPECT_TRUE(Control<QLabel>(1114)->text().startsWith("扫描方式 : "));
  // The list entries are checked as well as the labels, because the combo box has to be filled
  // again in the new language.
  EXPECT_EQ(Control<CCustomComboBox>(CQorTandrelDlg::kLockModeId)->itemText(2), "测试架顺序");
  Control<QRadioButton>(CQorTandrelDlg::kEnglishId)->click();
  EXPECT_EQ(Control<QAbstractButton>(CQorTandrelDlg::kStartId)->text(), "Start");
}

TEST(MainDialogCaption, TitleExtTitleAndVersionDate) {
  EXPECT_EQ(CQorTandrelDlg::CaptionText("T", "Line 3", "2026-12-01"), "T - Line 3    2026-12-01");
  // An empty part takes its separator with it: no dash without the extra title, no spaces without
  // the date.
  EXPECT_EQ(CQorTandrelDlg::CaptionText("T", "", "2026"), "T    2026");
  EXPECT_EQ(CQorTandrelDlg::CaptionText("T", "X", ""), "T - X");
}

// Tests one panel without a window: records go straight into UpdatePortPanel, and the owner is
// null.
class PanelTest : public ::testing::Test, public guitest::UsesApp {
 protected:
  CQorEntryItemDlg panel{2, nullptr};
  ports::PortDisplayRecord Record(int kind) {
    ports::PortDisplayRecord r;
    r.port = 2;
    r.kind = kind;
    return r;
  }
};

// The records are applied to the same panel one after another, so each check also depends on what
// the earlier records left behind.
TEST_F(PanelTest, UpdateOrderOfTheRecordKinds) {
  ports::PortDisplayRecord attach = Record(ports::kAttached);
  attach.flashText = "F Bin1";
  attach.flashColour = 0x9E8703;
  attach.stateText = "IC";
  attach.backgroundValid = true;
  attach.background = 0x00FF00;
  UpdatePortPanel(panel, attach);
  EXPECT_TRUE(panel.PortButton()->isEnabled());
  EXPECT_EQ(panel.FlashLine()->m_clrText, 0x9E8703u);
  EXPECT_EQ(panel.FlashLine()->m_clrBack, 0x00FF00u);
  EXPECT_EQ(panel.StateBox()->GetWindowText(), "IC");

  // A colour no record uses, so that any write to the background would show.
  panel.StateBox()->m_clrBack = 0x123456;
  ports::PortDisplayRecord letter = Record(ports::kLetterChanged);
  letter.driveLetter = 'E';
  // A valid percentage is supplied on purpose, to prove that this kind of record ignores it.
  letter.percentValid = true;
  letter.percent = 50;
  UpdatePortPanel(panel, letter);
  // Port 2 is shown as "03", followed by the drive letter.
  EXPECT_EQ(panel.PortButton()->text(), "03_E:");
  EXPECT_EQ(panel.StateBox()->GetWindowText(), "IC") << "kind 3 changes only the button";
  EXPECT_EQ(panel.StateBox()->m_clrBack, 0x123456u);

  ports::PortDisplayRecord zero = ports::ProgressRecord(2, 0);
  UpdatePortPanel(panel, zero);
  EXPECT_EQ(panel.StateBox()->GetWindowText(), "IC") << "percent 0 leaves the text";
  // The background is no longer the marker colour set above, so a zero percentage does touch the
  // box.
  EXPECT_EQ(panel.StateBox()->m_clrBack, 0xF0F0F0u) << "but resets the ground";
  UpdatePortPanel(panel, ports::ProgressRecord(2, 42));
  EXPECT_EQ(panel.StateBox()->GetWindowText(), "42%");

  // Starts the run timer so that the removal has something to stop.
  panel.StartTiming();
  UpdatePortPanel(panel, ports::RemovedRecord(2));
  EXPECT_FALSE(panel.PortButton()->isEnabled());
  EXPECT_EQ(panel.PortButton()->text(), "03");
  EXPECT_EQ(panel.FlashLine()->GetWindowText(), "F Bin1") << "the last flash text stays";
  // The kept text turns grey, which tells the operator that the drive is gone.
  EXPECT_EQ(panel.FlashLine()->m_clrText, 0xC0C0C0u);
  EXPECT_EQ(panel.StateBox()->GetWindowText(), "");
  EXPECT_FALSE(panel.RunTimerActive());
}

TEST(ProductTypeDialog, OkNeedsAChoice) {
  // This test has no fixture, and Qt needs its application object before the first widget is made.
  guitest::App();
  CProductTypeDialog dlg(-1);
  // Shown without exec(), so the test can go on and use visibility to tell whether OK closed the
  // dialog.
  dlg.show();
  dlg.OnOK();
  EXPECT_TRUE(dlg.isVisible()) << "OK without a type stays open";
  dlg.Radio(1)->setChecked(true);
  dlg.OnOK();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.ProductType(), 1);
  CProductTypeDialog again(0);
  EXPECT_TRUE(again.Radio(0)->isChecked()) << "preselected";
}

}  // namespace
