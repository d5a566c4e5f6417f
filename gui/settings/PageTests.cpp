/*
 * Holds two settings pages that copy between their controls and the record. The first sets up the
 * read/write test: its check box and radios decide which of the test's controls can be used, and
 * an edit and a slider show the same percentage and update each other. The second is driven by a
 * table that pairs each check box with an integer field, so loading and saving are one loop each.
 */
#include "gui/settings/PageTests.h"

#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>

#include "engine/settings/UserSetting.h"
#include "gui/settings/SettingsRules.h"
#include "platform/text/Utf.h"

namespace {

using layout::ControlSpec;
using layout::Kind;

constexpr layout::ControlText kRangeLabel{0, "Test range", "测试范围"};

// Control numbers are looked up within one page, so 1007, 1008 and 1012 can stand for other
// controls in the second table.
constexpr ControlSpec kH2Controls[] = {
    {1012, Kind::CheckBox, 10, 10, 120, 10, {0, "Open R/W test", "开启读写测试"}},
    {1095, Kind::Radio, 20, 28, 60, 10, {0, "H2TestW"}, layout::kGroup},
    {1096, Kind::Radio, 90, 28, 60, 10, {0, "Tandrel"}},
    {-1, Kind::Static, 20, 46, 32, 8, {0, "Path:", "路径:"}},
    {1008, Kind::Edit, 55, 44, 220, 12, {}},
    {1063, Kind::Button, 280, 44, 20, 12, {0, "..."}},
    {-1, Kind::Static, 20, 64, 50, 8, {0, "Test range:", "测试范围:"}},
    {1007, Kind::Edit, 75, 62, 40, 12, {}, layout::kNumber | layout::kDisabled},
    {-1, Kind::Static, 118, 64, 10, 8, {0, "%"}},
    {-1, Kind::Static, 20, 84, 18, 8, {0, "1%"}},
    {1052, Kind::Slider, 40, 81, 200, 14, {}, layout::kDisabled},
    {-1, Kind::Static, 245, 84, 25, 8, {0, "500%"}},
    {1053, Kind::CheckBox, 20, 102, 100, 10, {0, "Record speed", "记录速度"}, layout::kDisabled},
};
constexpr layout::DialogTemplate kH2Template{
    CQorPageH2Test::kTemplateId, {}, "MS Shell Dlg", 8, layout::kShellDlg8, 326, 130, 0, kH2Controls};

constexpr ControlSpec kShowControls[] = {
    {-1, Kind::GroupBox, 5, 5, 316, 128, {2006}},
    {1007, Kind::CheckBox, 15, 20, 150, 10, {0, "Show FlashID", "显示Flash ID"}},
    {1008, Kind::CheckBox, 15, 32, 150, 10, {0, "Show Flash name", "显示Flash名称"}},
    {1009, Kind::CheckBox, 15, 44, 150, 10, {0, "Show Bin level", "显示Bin等级"}},
    {1010, Kind::CheckBox, 15, 56, 150, 10, {0, "Show capacity", "显示容量"}},
    {1013, Kind::CheckBox, 15, 68, 150, 10, {0, "Show capacity before fix", "显示固定前容量"}},
    {1011, Kind::CheckBox, 15, 80, 150, 10, {0, "Show Serial Number", "显示序列号"}},
    {1012, Kind::CheckBox, 15, 92, 150, 10, {0, "Show MP time", "显示量产时间"}},
    {1014, Kind::CheckBox, 15, 104, 150, 10, {0, "Show Support IC", "显示支持的主控"}},
    {1015, Kind::CheckBox, 15, 116, 150, 10, {0, "Show MP mode", "显示量产模式"}},
};
constexpr layout::DialogTemplate kShowTemplate{
    CQorPageShow::kTemplateId, {}, "MS Shell Dlg", 8, layout::kShellDlg8, 326, 140, 0, kShowControls};

// A new display option needs a row in kSwitches and a check box with the same number in
// kShowControls; the order of the rows does not matter.
struct Switch {
  int id;
  int32_t UserSetting::*field;
};
constexpr Switch kSwitches[] = {
    {1007, &UserSetting::ShowFlashID}, {1008, &UserSetting::ShowFlashName}, {1009, &UserSetting::ShowBinLevel},
    {1010, &UserSetting::ShowCapacity}, {1013, &UserSetting::ShowMPCap},    {1011, &UserSetting::ShowSN},
    {1012, &UserSetting::ShowMpTime},   {1014, &UserSetting::ShowSupportIC}, {1015, &UserSetting::ShowMpMode},
};

}  // namespace

CQorPageH2Test::CQorPageH2Test() : CScrollChildDialog(kH2Template) {
  auto* slider = Ctl<QSlider>(1052);
  slider->setRange(1, 500);
  slider->setTickInterval(50);
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setPageStep(10);
  Ctl<QLineEdit>(1008)->setMaxLength(259);
  // Edit and trackbar follow each other.
  connect(Ctl<QLineEdit>(1007), &QLineEdit::textChanged, this, [this](const QString& text) {
    // Without the blocker the slider would write back into the edit being typed in. Typing 0 moves
    // the slider to its minimum of 1, and its handler would then replace the typed 0 with 1.
    QSignalBlocker block(Ctl<QSlider>(1052));
    Ctl<QSlider>(1052)->setValue(settings::ParseWholeNumber(text.toStdString()).value_or(0));
  });
  connect(slider, &QSlider::valueChanged, this, [this](int value) {
    QSignalBlocker block(Ctl<QLineEdit>(1007));
    Ctl<QLineEdit>(1007)->setText(QString::number(value));
  });
}

// The range edit, slider and speed box belong to the second radio and need the test switched on as
// well. The path edit and its button are not touched here and stay enabled.
void CQorPageH2Test::UpdateControls() {
  const bool on = IsChecked(1012);
  Enable(1095, on);
  Enable(1096, on);
  const bool builtIn = on && IsChecked(1096);
  for (int id : {1007, 1052, 1053}) Enable(id, builtIn);
}

void CQorPageH2Test::LoadSettings() {
  const UserSetting& r = *m_pSetting;
  SetChecked(1012, r.IsRWTest);
  // Setting the text also moves the slider, through the textChanged handler.
  SetEditText(1007, std::to_string(r.RWPercent));
  SetChecked(1053, r.IsRecordSpeed);
  SetRadio({1095, 1096}, r.RWTestType);
  SetEditText(1008, text::FromField(r.H2TestPath));
  // Reads the check box and radios set above, so it comes last.
  UpdateControls();
}

bool CQorPageH2Test::SaveSettings() {
  UserSetting& r = *m_pSetting;
  // Comes before the first write, so a refusal leaves the record as it was. With the edit disabled
  // there is no refusal, and the other settings can still be saved.
  const std::optional<int> percent = ReadNumber(1007, kRangeLabel, r.RWPercent);
  if (!percent) return false;
  r.IsRWTest = IsChecked(1012);
  r.RWPercent = *percent;
  r.IsRecordSpeed = IsChecked(1053);
  if (const int type = GetRadio({1095, 1096}); type >= 0) r.RWTestType = type;
  text::ToField(EditText(1008), r.H2TestPath);
  return true;
}

void CQorPageH2Test::OnCommand(int id) {
  if (id == 1012 || id == 1095 || id == 1096) return UpdateControls();
  if (id == 1063) {
    const settings::FileRequest request{"exe file(*.exe);;all file(*.*)", "exe", "h2testw.exe"};
    // With no file prompt installed, or the choice cancelled, the path stays as it was.
    if (settings::CurrentPrompts().openFile)
      if (std::optional<std::string> path = settings::CurrentPrompts().openFile(window(), request))
        SetEditText(1008, *path);
    return;
  }
  CScrollChildDialog::OnCommand(id);
}

CQorPageShow::CQorPageShow() : CScrollChildDialog(kShowTemplate) {}

void CQorPageShow::LoadSettings() {
  for (const Switch& s : kSwitches) SetChecked(s.id, m_pSetting->*s.field);
}

bool CQorPageShow::SaveSettings() {
  // Writes exactly 1 or 0: a field loaded as 5 shows checked and is saved as 1.
  for (const Switch& s : kSwitches) m_pSetting->*s.field = IsChecked(s.id) ? 1 : 0;
  return true;
}
