/*
 * Shows and edits the fixed capacity and the bin table of a settings record. LoadSettings fills
 * the controls from the record and SaveSettings writes them back; between the two, the bins live
 * only as item texts in the list, each holding a capacity and a colour. The list's signals report
 * an edit, and the handlers here answer by replacing the item's text and selecting it again.
 * UpdateControls must follow any change to the check box or radios that decide which fields can be
 * edited.
 */
#include "gui/settings/PageCapacity.h"

#include <fstream>
#include <sstream>

#include "engine/settings/UserSetting.h"
#include "gui/controls/BinItems.h"
#include "gui/controls/BinListBox.h"
#include "gui/settings/SettingsRules.h"
#include "platform/paths/StationPaths.h"
#include "strings/StringTable.h"

namespace {

using layout::ControlSpec;
using layout::Kind;

constexpr layout::ControlText kFixLabel{0, "Fix capacity", "固定容量"};

// The numeric ids are the ones the methods below use; -1 marks controls that no method looks up.
// The fields governed by the check box start disabled and the two upgrade switches start hidden,
// until LoadSettings sets their real state.
constexpr ControlSpec kControls[] = {
    {-1, Kind::GroupBox, 5, 74, 316, 110, {0, "Bin define", "Bin定义"}},
    {1012, Kind::CheckBox, 10, 10, 100, 10, kFixLabel},
    {1030, Kind::Radio, 20, 26, 55, 10, {0, "All fix", "全部固定"}, layout::kGroup | layout::kDisabled},
    {1031, Kind::Radio, 80, 26, 80, 10, {0, "Fixed by bin", "按Bin固定"}, layout::kDisabled},
    {1008, Kind::Edit, 20, 42, 50, 12, {}, layout::kNumber | layout::kDisabled},
    {-1, Kind::Static, 73, 44, 22, 8, {0, "MB  -"}},
    {1009, Kind::Edit, 97, 42, 50, 12, {}, layout::kNumber | layout::kDisabled},
    {-1, Kind::Static, 150, 44, 15, 8, {0, "MB"}},
    {1005, Kind::CheckBox, 175, 43, 70, 10, {0, "Allow upgrade", "允许升级"}, layout::kHidden},
    {1019, Kind::CheckBox, 250, 43, 60, 10, {0, "Pass 360"}, layout::kHidden},
    {1013, Kind::CheckBox, 10, 60, 100, 10, {0, "Show bin color", "显示Bin颜色"}},
    {1032, Kind::BinList, 12, 86, 226, 92, {}},
    {-1, Kind::Static, 245, 88, 60, 8, {0, "Capacity:", "容量:"}},
    {1007, Kind::Edit, 245, 100, 50, 12, {}, layout::kReadOnly},
    {-1, Kind::Static, 298, 102, 15, 8, {0, "MB"}},
    {-1, Kind::Static, 12, 190, 300, 8, {0, "*Press 'Del' to delete the selected bin.", "*按'Del'删除选中的Bin。"}},
};
constexpr layout::DialogTemplate kTemplate{
    CQorPageCapacity::kTemplateId, {}, "MS Shell Dlg", 8, layout::kShellDlg8, 326, 204, 0, kControls};

}  // namespace

CQorPageCapacity::CQorPageCapacity() : CScrollChildDialog(kTemplate) {
  connect(List(), &CBinListBox::binCapacityChanged, this, &CQorPageCapacity::OnBinCapacityChanged);
  connect(List(), &CBinListBox::binColorChanged, this, &CQorPageCapacity::OnBinColorChanged);
  connect(List(), &QListWidget::currentRowChanged, this, [this] { ShowSelectedCapacity(); });
}

CBinListBox* CQorPageCapacity::List() const { return Ctl<CBinListBox>(1032); }

// A missing file or a missing key both count as no. The file is read again at each LoadSettings,
// so a changed setting shows at the next load.
bool CQorPageCapacity::ShowUpgrade() {
  std::ifstream in(station::FolderPath(station::Folder::Config) + "UIConfig.ini", std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return settings::ProfileInt(text.str(), "Config", "ShowUpGrade", 0) != 0;
}

// Works in two levels: the check box enables the radios, and the capacity range and switches also
// need the first radio. With the box ticked and 1031 chosen, the radios are enabled and 1008 and
// 1009 are not.
void CQorPageCapacity::UpdateControls() {
  const bool fix = IsChecked(1012);
  Enable(1030, fix);
  Enable(1031, fix);
  const bool allFix = fix && IsChecked(1030);
  for (int id : {1008, 1009, 1005, 1019}) Enable(id, allFix);
}

void CQorPageCapacity::LoadSettings() {
  const UserSetting& r = *m_pSetting;
  SetChecked(1012, r.IsFixCap);
  SetRadio({1030, 1031}, r.FixType);
  SetChecked(1013, r.IsShowColor);
  SetEditText(1008, std::to_string(r.FixCap));
  SetEditText(1009, std::to_string(r.FixCapMax));
  const bool upgrade = ShowUpgrade();
  for (int id : {1005, 1019}) layout::FindControl(this, id)->setVisible(upgrade);
  SetChecked(1005, r.UpgradeCap);
  SetChecked(1019, r.Pass360);
  // Without this a second load would add the record's bins to those already listed.
  List()->clear();
  for (const CapacityBin& bin : r.Bins) List()->AddBin(FormatBinItem(bin.Capacity, bin.Color));
  UpdateControls();
}

bool CQorPageCapacity::SaveSettings() {
  UserSetting& r = *m_pSetting;
  // Both numbers are read before the record is touched, so a refusal leaves it as it was.
  const std::optional<int> fixCap = ReadNumber(1008, kFixLabel, r.FixCap);
  if (!fixCap) return false;
  const std::optional<int> fixCapMax = ReadNumber(1009, kFixLabel, r.FixCapMax);
  if (!fixCapMax) return false;
  r.IsFixCap = IsChecked(1012);
  // A negative result means no radio is chosen, and the stored type is kept.
  if (const int type = GetRadio({1030, 1031}); type >= 0) r.FixType = type;
  r.IsShowColor = IsChecked(1013);
  // isHidden tells whether the box itself was hidden, while isVisible would also be false whenever
  // the page is not on screen.
  const bool upgradeShown = !layout::FindControl(this, 1005)->isHidden();
  r.UpgradeCap = upgradeShown ? IsChecked(1005) : 0;
  r.Pass360 = IsChecked(1019);
  r.FixCap = *fixCap;
  r.FixCapMax = *fixCapMax;
  // Writes all 80 slots, so bins that left the list are cleared in the record too. With 3 items
  // listed, slots 3 to 79 get capacity 0 and colour 0.
  for (int n = 0; n < 80; ++n) {
    const std::string item = n < List()->count() ? List()->BinText(n) : std::string(kEmptyBin);
    const bool empty = item == kEmptyBin;
    r.Bins[n].Capacity = empty ? 0 : BinCapacityOf(item);
    r.Bins[n].Color = empty ? 0 : BinColorOf(item);
  }
  return true;
}

void CQorPageCapacity::OnCommand(int id) {
  if (id == 1012 || id == 1030 || id == 1031) return UpdateControls();
  CScrollChildDialog::OnCommand(id);
}

void CQorPageCapacity::ShowSelectedCapacity() {
  const int row = List()->currentRow();
  SetEditText(1007, row < 0 ? std::string() : std::to_string(BinCapacityOf(List()->BinText(row))));
}

// Puts new text in place of an item. takeItem hands the item to the caller, hence the delete.
// AddBin chooses the position and returns it, so the selection follows the bin even when its new
// capacity moves it to another row.
void CQorPageCapacity::ReplaceItem(int index, const std::string& text) {
  delete List()->takeItem(index);
  const int at = List()->AddBin(text);
  List()->setCurrentRow(at);
}

// Applies a capacity typed in the list. An index outside the list or an unchanged value does
// nothing, and a capacity that another row already has is refused with a message.
void CQorPageCapacity::OnBinCapacityChanged(std::uint32_t capacity, int index) {
  if (index < 0 || index >= List()->count()) return;
  const std::string item = List()->BinText(index);
  const std::uint32_t color = BinColorOf(item), old = BinCapacityOf(item);
  if (capacity == old) return;
  // Zero means clearing the bin, and several bins may be empty, so it skips the duplicate check.
  if (capacity != 0) {
    const int same = List()->FindCapacity(std::to_string(capacity));
    if (same >= 0 && same != index) {
      Message(LoadResString(kDuplicateBinText), settings::MessageIcon::Warning);
      return;
    }
  }
  if (capacity == 0) {
    delete List()->takeItem(index);
    List()->AddBin(std::string(kEmptyBin));
    // Keeps the selection at the row just cleared instead of following the empty bin to wherever
    // AddBin put it.
    List()->setCurrentRow(std::min(index, List()->count() - 1));
  } else {
    ReplaceItem(index, FormatBinItem(capacity, color));
  }
  // Needed because Qt sends currentRowChanged only when the row number changes, and an edit can
  // leave the selection on the same row with a new capacity.
  ShowSelectedCapacity();
}

void CQorPageCapacity::OnBinColorChanged(std::uint32_t color, int index) {
  if (index < 0 || index >= List()->count()) return;
  const std::string item = List()->BinText(index);
  char buf[32];
  // The colour is cut to 24 bits and padded to six hex digits: capacity 8192 with colour 0xff
  // gives "8192#0000ff". The longest result is 17 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%u#%06x", BinCapacityOf(item), color & 0xFFFFFFu);
  ReplaceItem(index, buf);
}
