/*
 * Builds the scan settings page from a control table and moves its values between the widgets and
 * the UserSetting record. The constructor fills the combos whose content is fixed; LoadSettings
 * fills the flash combo from the flash list's store and then shows the record, and SaveSettings
 * writes the widgets back. Choosing a flash also chooses its read/write cycle, unless the public
 * cycle box is checked. The record pointer has to be set before LoadSettings or SaveSettings runs,
 * as both dereference it at once.
 */
#include "gui/settings/PageMPSetting.h"

#include <cstdio>

#include "engine/settings/FlashList.h"
#include "engine/settings/UserSetting.h"
#include "engine/store/IniStore.h"
#include "engine/store/IniStoreRegistry.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/settings/SettingsRules.h"
#include "gui/skin/SkinQt.h"
#include "platform/text/Utf.h"
#include "strings/StringTable.h"

namespace {

using layout::ControlSpec;
using layout::Kind;
using layout::kDisabled;
using layout::kGroup;

constexpr layout::ControlText kCapLostLabel{0, "Capacity losting less than", "容量损失小于"};

// Rows with -1 are never looked up; the other numbers tie a row to the code below. Both LED groups
// list Close (1038, 1041) before Open (1037, 1040), and the radio helpers get them in that order,
// so Close is 0 and Open is 1 in the record.
constexpr ControlSpec kControls[] = {
    {-1, Kind::Static, 10, 8, 48, 8, {0, "Flash name:", "Flash名称:"}},
    {1021, Kind::Combo, 60, 6, 170, 12, {}, layout::kSort | kDisabled},
    {1012, Kind::CheckBox, 236, 7, 88, 10, {0, "Spec Flash name", "指定Flash"}},
    {1022, Kind::CheckBox, 10, 24, 75, 10, {0, "Spec chip count", "指定片数"}},
    {-1, Kind::Static, 90, 25, 42, 8, {0, "chip count:", "片数:"}},
    {1023, Kind::Combo, 135, 23, 40, 12, {}, kDisabled},
    {-1, Kind::Static, 185, 25, 40, 8, {0, "R/W Cycle:", "读写周期:"}},
    {1507, Kind::Combo, 225, 23, 50, 12, {}},
    {1053, Kind::CheckBox, 10, 40, 120, 10, {0, "Use public r/w cycle", "使用公共读写周期"}},
    {-1, Kind::Static, 10, 58, 48, 8, {0, "Scan Level:", "扫描等级:"}},
    {1004, Kind::Combo, 60, 56, 110, 12, {}},
    {1054, Kind::Combo, 175, 56, 110, 12, {}, kDisabled},
    {-1, Kind::Static, 10, 76, 48, 8, {0, "Ecc Level:", "ECC等级:"}},
    {1006, Kind::Combo, 60, 74, 40, 12, {}},
    {-1, Kind::Static, 10, 94, 48, 8, {0, "Optimize:", "优化:"}},
    {1016, Kind::Radio, 60, 93, 50, 10, {10009}, kGroup},
    {1017, Kind::Radio, 115, 93, 50, 10, {10010}},
    {1018, Kind::Radio, 170, 93, 50, 10, {10011}},
    {-1, Kind::Static, 10, 110, 98, 8, kCapLostLabel},
    {1019, Kind::Edit, 110, 108, 30, 12, {}, layout::kNumber | kDisabled},
    {-1, Kind::Static, 143, 110, 10, 8, {0, "%"}},
    {-1, Kind::Static, 10, 128, 78, 8, {0, "MP LED status:", "量产灯状态:"}},
    {1038, Kind::Radio, 90, 127, 40, 10, {0, "Close", "关闭"}, kGroup},
    {1037, Kind::Radio, 135, 127, 40, 10, {0, "Open", "开启"}},
    {-1, Kind::Static, 185, 128, 70, 8, {0, "MP LED Freq:", "量产灯频率:"}},
    {1039, Kind::Combo, 257, 126, 40, 12, {}},
    {-1, Kind::Static, 10, 146, 78, 8, {0, "Working LED status:", "工作灯状态:"}},
    {1041, Kind::Radio, 90, 145, 40, 10, {0, "Close", "关闭"}, kGroup},
    {1040, Kind::Radio, 135, 145, 40, 10, {0, "Open", "开启"}},
    {-1, Kind::Static, 185, 146, 70, 8, {0, "Working LED Freq:", "工作灯频率:"}},
    {1042, Kind::Combo, 257, 144, 40, 12, {}},
};
constexpr layout::DialogTemplate kTemplate{
    CQorPageMPSetting::kTemplateId, {}, "MS Shell Dlg", 8, layout::kShellDlg8, 326, 166, 0, kControls};

bool StartsWithNoCase(const QString& text, const QString& prefix) {
  return text.startsWith(prefix, Qt::CaseInsensitive);
}

}  // namespace

CQorPageMPSetting::CQorPageMPSetting() : CScrollChildDialog(kTemplate) {
  Ctl<CCustomComboBox>(1021)->setFont(skin::PointFont("Courier New", 8.6));
  // The flash ID's 26 padded columns leave the name little room on the face.
  Ctl<CCustomComboBox>(1021)->SetCompactFace(true);
  auto* modes = Ctl<CCustomComboBox>(1004);
  // Item n shows as n + 1, so ScanLevel 0 reads "1 - ..." and 4 reads "5 - ...". A text too long
  // for the buffer is cut by snprintf.
  for (int n = 0; n < 5; ++n) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d - %s", n + 1, LoadResString(30001 + n).c_str());
    modes->AddString(QString::fromUtf8(buf));
  }
  auto* ecc = Ctl<CCustomComboBox>(1006);
  for (int n = 0; n <= 15; ++n) ecc->AddString(QString::number(n));
  SetComboStrings(1054, 30035, 2);
  auto* cycles = Ctl<CCustomComboBox>(1507);
  for (int ns : settings::kCycleNs) {
    // The item's data holds the cycle's code, which is what the record stores; the item's position
    // is not saved.
    const int at = cycles->AddString(QString("%1 ns").arg(ns));
    cycles->SetItemData(at, settings::CycleCodeOf(ns));
  }
  SetComboItems(1023, {"1", "2", "4", "8"});
  SetComboItems(1039, {"1", "2", "3", "4", "5", "6", "7"});
  SetComboItems(1042, {"1", "2", "3", "4", "5", "6", "7"});
  // Connected after the fixed combos are filled, since adding the first item to an empty combo
  // already changes its current index.
  connect(Ctl<CCustomComboBox>(1004), &QComboBox::currentIndexChanged, this, [this] { OnUpdateControls(); });
  connect(Ctl<CCustomComboBox>(1021), &QComboBox::currentIndexChanged, this, [this] { OnCbnSelchangeFlashName(); });
}

void CQorPageMPSetting::OnUpdateControls() {
  Enable(1021, IsChecked(1012));
  Enable(1023, IsChecked(1022));
  Enable(1019, IsChecked(1018));
  // Only the third scan mode, shown as "3 - ...", opens the second level combo.
  Enable(1054, Ctl<CCustomComboBox>(1004)->currentIndex() == 2);
}

void CQorPageMPSetting::OnCommand(int id) {
  switch (id) {
    case 1012: case 1022: case 1016: case 1017: case 1018: return OnUpdateControls();
    default: return CScrollChildDialog::OnCommand(id);
  }
}

void CQorPageMPSetting::LoadSettings() {
  const UserSetting& r = *m_pSetting;
  auto* flashes = Ctl<CCustomComboBox>(1021);
  {
    // Without the blocker, an insertion that moves the current index would run
    // OnCbnSelchangeFlashName on a half-built list, before the item has its ID and cycle.
    QSignalBlocker block(flashes);
    flashes->clear();
    if (m_pFlashList && m_pFlashList->GetStore()) {
      const CIniStore& store = *m_pFlashList->GetStore();
      for (const std::string& id : m_pFlashList->GetFlashIds()) {
        const std::string name = store.GetString(id, "Name", "Unknown Flash");
        const int at = flashes->AddString(QString::fromStdString(settings::FlashItemText(id, name)));
        // Fallback cycle code for this flash; -1 marks a flash whose store section has none.
        flashes->SetItemData(at, store.GetInt(id, "RWCycleIndex", -1));
        flashes->setItemData(at, QString::fromStdString(id), kFlashIdRole);
      }
    }
    // The flash in use (or the one asked for); an empty name selects none.
    const QString wanted = QString::fromStdString(text::FromField(r.IsSpecFlash ? r.SpecFlashId : r.FlashIdInUse));
    int selected = -1;
    // Every text starts with an empty prefix, so without this test an empty ID would pick the
    // first flash.
    if (!wanted.isEmpty())
      for (int i = 0; i < flashes->count() && selected < 0; ++i)
        if (StartsWithNoCase(flashes->itemText(i), wanted)) selected = i;
    flashes->setCurrentIndex(selected);
  }
  SetChecked(1012, r.IsSpecFlash);
  SetChecked(1022, r.IsSpecChipCount);
  // The combo has two items. A value of 2 or more shows as no selection, and SaveSettings then
  // leaves the field as it was.
  Ctl<CCustomComboBox>(1054)->setCurrentIndex(r.HigSetting < 2 ? r.HigSetting : -1);
  auto* chips = Ctl<CCustomComboBox>(1023);
  chips->setCurrentIndex(-1);
  for (int i = 0; i < chips->count(); ++i)
    if (chips->itemText(i).startsWith(QString::number(r.SpecChipCount))) {
      chips->setCurrentIndex(i);
      break;
    }
  Ctl<CCustomComboBox>(1004)->setCurrentIndex(r.ScanLevel);
  Ctl<CCustomComboBox>(1006)->setCurrentIndex(r.EccLevel);
  auto* cycles = Ctl<CCustomComboBox>(1507);
  // The first cycle stands in when the record's code is not in the list.
  cycles->setCurrentIndex(0);
  if (const int item = settings::CycleItemOfCode(r.CycleIndex); item >= 0) cycles->setCurrentIndex(item);
  SetRadio({1016, 1017, 1018}, r.OptimizeType);
  SetEditText(1019, std::to_string(r.CapLostPercent));
  SetChecked(1053, r.UsePubCycle);
  SetRadio({1038, 1037}, r.MpLedStatus);
  SetRadio({1041, 1040}, r.WorkLedStatus);
  Ctl<CCustomComboBox>(1039)->setCurrentIndex(r.MpLedFreq);
  Ctl<CCustomComboBox>(1042)->setCurrentIndex(r.WorkLedFreq);
  OnUpdateControls();
  // The blocked refill above did not run this handler. It comes after box 1053 and the cycle are
  // set: with the box clear, the selected flash's own cycle replaces the one just shown, if it has
  // one in the list.
  OnCbnSelchangeFlashName();
}

// Looks for the cycle code first under the flash ID in the "Cycle" section of the record's store,
// then in the item data taken from the flash list. If that gives no code the combo offers, the
// current cycle stays.
void CQorPageMPSetting::OnCbnSelchangeFlashName() {
  if (IsChecked(1053) || !m_pSetting) return;
  auto* flashes = Ctl<CCustomComboBox>(1021);
  const int item = flashes->currentIndex();
  if (item < 0) return;
  const std::string id = flashes->itemData(item, kFlashIdRole).toString().toStdString();
  int cycle = -1;
  if (const CIniStore* store = ResolveIniStore(m_pSetting->Store)) cycle = store->GetInt("Cycle", id, -1);
  if (cycle < 0) cycle = static_cast<int>(flashes->GetItemData(item));
  auto* cycles = Ctl<CCustomComboBox>(1507);
  for (int i = 0; i < cycles->count(); ++i)
    if (cycles->GetItemData(i) == cycle) {
      cycles->setCurrentIndex(i);
      return;
    }
}

bool CQorPageMPSetting::SaveSettings() {
  UserSetting& r = *m_pSetting;
  // Checked before anything is written, so a refusal leaves the record untouched.
  const std::optional<int> capLost = ReadNumber(1019, kCapLostLabel, r.CapLostPercent);
  if (!capLost) return false;
  auto* flashes = Ctl<CCustomComboBox>(1021);
  if (flashes->currentIndex() >= 0)
    text::ToField(flashes->itemData(flashes->currentIndex(), kFlashIdRole).toString().toStdString(), r.SpecFlashId);
  r.IsSpecFlash = IsChecked(1012);
  r.IsSpecChipCount = IsChecked(1022);
  auto* chips = Ctl<CCustomComboBox>(1023);
  // Stores the count itself: item "4" gives 4, not its position 2.
  if (chips->currentIndex() >= 0) r.SpecChipCount = chips->currentText().toInt();
  // An index of -1 means no selection and leaves the field alone. decltype(field) is a reference
  // type here, so the reference is stripped to cast to the field's own type.
  auto index = [this](int id, auto& field) {
    const int i = Ctl<CCustomComboBox>(id)->currentIndex();
    if (i >= 0) field = static_cast<std::remove_reference_t<decltype(field)>>(i);
  };
  index(1004, r.ScanLevel);
  index(1006, r.EccLevel);
  index(1039, r.MpLedFreq);
  index(1042, r.WorkLedFreq);
  index(1054, r.HigSetting);
  if (const int o = GetRadio({1016, 1017, 1018}); o >= 0) r.OptimizeType = o;
  r.CapLostPercent = *capLost;
  if (const int s = GetRadio({1038, 1037}); s >= 0) r.MpLedStatus = s;
  if (const int s = GetRadio({1041, 1040}); s >= 0) r.WorkLedStatus = s;
  r.UsePubCycle = IsChecked(1053);
  auto* cycles = Ctl<CCustomComboBox>(1507);
  if (cycles->currentIndex() >= 0) r.CycleIndex = static_cast<uint8_t>(cycles->GetItemData(cycles->currentIndex()));
  return true;
}
