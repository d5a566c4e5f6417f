/*
 * Edits the three disks of a settings record and draws a live summary of them. LoadSettings copies
 * the record into the controls and into a private preview; from then on a timer calls
 * RefreshPreview every second to copy the controls into the preview, while the record itself waits
 * for SaveSettings. Capacity kinds and the first disk's type determine the disk count, which in
 * turn decides which groups are enabled. Changing a combo box in code raises the same signals as a
 * user's choice, so m_bLoading is set wherever the handlers must stay quiet.
 */
#include "gui/settings/PageDisk.h"

#include <QLineEdit>

#include <cstring>

#include "engine/settings/UserSetting.h"
#include "gui/controls/ColorText.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/settings/SettingsRules.h"
#include "platform/paths/StationPaths.h"
#include "platform/text/Utf.h"
#include "strings/StringTable.h"

namespace {

using layout::ControlSpec;
using layout::Kind;
using namespace settings;

// Control ids of one disk's row of the page.
struct DiskIds {
  int capKind, capacity, mb, lun, type, readOnly, volume, fileSystem, copyPath, browse;
};
// Indexed by disk from 0, so kDisk[0] is the page's disk 1. The values follow the member order of
// DiskIds, and the methods below rely on this table to treat the three groups alike.
constexpr DiskIds kDisk[3] = {
    {1144, 1007, 1059, 1148, 1048, 1012, 1010, 1051, 1011, 1050},
    {1145, 1008, 1060, 1149, 1052, 1014, 1015, 1055, 1016, 1053},
    {1146, 1009, 1061, 1150, 1054, 1017, 1018, 1057, 1019, 1056},
};
constexpr int kPassword = 1013, kBootType = 1049, kOs = 1151;

// One disk group's rows, at its top y.
#define DISK_ROWS(n, y)                                                                               \
  {-1, Kind::Static, 12, (y) + 2, 40, 8, {0, "Capacity:", "容量:"}},                                 \
      {kDisk[n].capKind, Kind::Combo, 55, (y), 80, 12, {}},                                          \
      {kDisk[n].capacity, Kind::Edit, 140, (y), 50, 12, {}, layout::kNumber},                        \
      {kDisk[n].mb, Kind::Static, 193, (y) + 2, 15, 8, {0, "MB"}},                                   \
      {-1, Kind::Static, 215, (y) + 2, 18, 8, {0, "Lun:"}},                                          \
      {kDisk[n].lun, Kind::Combo, 235, (y), 30, 12, {}},                                             \
      {-1, Kind::Static, 12, (y) + 18, 40, 8, {0, "Disk type:", "磁盘类型:"}},                       \
      {kDisk[n].type, Kind::Combo, 55, (y) + 16, 80, 12, {}},                                        \
      {kDisk[n].readOnly, Kind::CheckBox, 140, (y) + 17, 60, 10, {0, "Read only", "只读"}},          \
      {-1, Kind::Static, 12, (y) + 34, 40, 8, {0, "Volumn:", "卷标:"}},                              \
      {kDisk[n].volume, Kind::Edit, 55, (y) + 32, 80, 12, {}},                                       \
      {-1, Kind::Static, 140, (y) + 34, 45, 8, {0, "File system:", "文件系统:"}},                    \
      {kDisk[n].fileSystem, Kind::Combo, 190, (y) + 32, 60, 12, {}},                                 \
      {-1, Kind::Static, 12, (y) + 50, 40, 8, {0, "Copy file:", "拷贝文件:"}},                       \
      {kDisk[n].copyPath, Kind::Edit, 55, (y) + 48, 230, 12, {}},                                    \
      {kDisk[n].browse, Kind::Button, 290, (y) + 48, 20, 12, {0, "..."}}

// DISK_ROWS spaces its four rows 16 units apart: a top of 122 puts them at 122, 138, 154 and 170,
// which leaves 186 and 202 for the password and boot rows that only the first group has.
constexpr ControlSpec kControls[] = {
    {-1, Kind::GroupBox, 5, 110, 316, 112, {2041}},
    {-1, Kind::GroupBox, 5, 226, 316, 84, {2042}},
    {-1, Kind::GroupBox, 5, 314, 316, 84, {2045}},
    {CQorPageDisk::kSummaryId, Kind::DiskView, 5, 5, 316, 100, {}},
    DISK_ROWS(0, 122),
    {-1, Kind::Static, 12, 188, 85, 8, {0, "Decrypt disk password:", "加密盘密码:"}},
    {kPassword, Kind::Edit, 100, 186, 80, 12, {}, layout::kPassword},
    {-1, Kind::Static, 12, 204, 55, 8, {0, "Boot disk type:", "启动盘类型:"}},
    {kBootType, Kind::Combo, 70, 202, 60, 12, {}},
    {-1, Kind::Static, 140, 204, 18, 8, {0, "OS:"}},
    {kOs, Kind::Combo, 160, 202, 60, 12, {}},
    DISK_ROWS(1, 238),
    DISK_ROWS(2, 326),
};
#undef DISK_ROWS
constexpr layout::DialogTemplate kTemplate{
    CQorPageDisk::kTemplateId, {}, "MS Shell Dlg", 8, layout::kShellDlg8, 326, 404, 0, kControls};

}  // namespace

CQorPageDisk::CQorPageDisk() : CScrollChildDialog(kTemplate), m_preview(std::make_unique<UserSetting>()) {
  // The preview is handled as raw bytes, zeroed here and overwritten whole in LoadSettings, so
  // UserSetting has to remain a plain record without members that own memory.
  std::memset(m_preview.get(), 0, sizeof(UserSetting));
  for (int d = 0; d < 3; ++d) {
    SetComboStrings(kDisk[d].capKind, 30050, 3);
    SetComboItems(kDisk[d].lun, {"1", "2", "3"});
    // The first disk offers six types and the others two. The combo index is what gets stored, so
    // the order of the strings is part of the record's meaning.
    SetComboStrings(kDisk[d].type, 30020, d == 0 ? 6 : 2);
    // The index is stored as FatFormat, so the order matters: 0 is the string from the table, 1
    // FAT32, 2 ExFat and 3 NTFS. A new file system belongs at the end.
    auto* fs = Ctl<CCustomComboBox>(kDisk[d].fileSystem);
    fs->AddString(QString::fromStdString(LoadResString(30040)));
    for (const char* name : {"FAT32", "ExFat", "NTFS"}) fs->AddString(QString::fromLatin1(name));
    Ctl<QLineEdit>(kDisk[d].volume)->setMaxLength(31);
    Ctl<QLineEdit>(kDisk[d].copyPath)->setMaxLength(259);
    const int disk = d;
    // The kind affects the disk count as well as its own capacity field, so each change updates
    // the whole page.
    connect(Ctl<CCustomComboBox>(kDisk[d].capKind), &QComboBox::currentIndexChanged, this,
            [this] { if (!m_bLoading) UpdateControls(); });
    connect(Ctl<CCustomComboBox>(kDisk[d].lun), &QComboBox::currentIndexChanged, this,
            [this, disk] { if (!m_bLoading) OnLunChanged(disk); });
  }
  connect(Ctl<CCustomComboBox>(kDisk[0].type), &QComboBox::currentIndexChanged, this,
          [this] { if (!m_bLoading) OnDiskTypeChanged(); });
  Ctl<QLineEdit>(kPassword)->setMaxLength(31);
  SetComboItems(kBootType, {"HDD", "ZIP63"});
  SetComboItems(kOs, {"MsDos", "WinXP", "Win7"});
  // The timer is only set up here; LoadSettings starts it, once there is a record to preview.
  m_timer.setInterval(1000);
  connect(&m_timer, &QTimer::timeout, this, &CQorPageDisk::RefreshPreview);
}

CQorPageDisk::~CQorPageDisk() = default;

// Gives the selected index, or -1 both when nothing is selected and when the control is not found
// or not a combo box.
static int Index(const CScrollChildDialog* page, int id) {
  auto* c = layout::Control<CCustomComboBox>(page, id);
  return c ? c->currentIndex() : -1;
}

// Worked out from the controls at each call and not cached. The third disk's own kind plays no
// part in it.
int CQorPageDisk::DiskCount() const {
  return settings::DiskCount(Index(this, kDisk[0].capKind), Index(this, kDisk[1].capKind),
                             Index(this, kDisk[0].type));
}

// Sets enabling in layers, and the order matters: first whole groups by disk count, then the
// capacity fields, which look at the state of their kind combo, and last the first disk's fields
// by its type.
void CQorPageDisk::UpdateControls() {
  // Without a result for this count, the second and third groups keep the state they have.
  if (const std::optional<DiskGroupsEnabled> groups = DiskGroupsFor(DiskCount())) {
    const bool on[3] = {true, groups->disk2, groups->disk3};
    for (int d = 1; d < 3; ++d)
      for (int id : {kDisk[d].capKind, kDisk[d].type, kDisk[d].readOnly, kDisk[d].volume, kDisk[d].fileSystem,
                     kDisk[d].copyPath, kDisk[d].browse, kDisk[d].lun})
        Enable(id, on[d]);
  }
  for (const DiskIds& d : kDisk) {
    QWidget* kind = layout::FindControl(this, d.capKind);
    // The capacity field is missing from the group loop above because it needs both conditions: a
    // kind of kCapSpec and a kind combo that is itself enabled.
    Enable(d.capacity, Index(this, d.capKind) == kCapSpec && kind->isEnabled());
  }
  const Disk1Enabling e = Disk1EnablingFor(Index(this, kDisk[0].type));
  Enable(kDisk[0].readOnly, e.readOnly);
  Enable(kDisk[0].copyPath, e.copyPath);
  Enable(kDisk[0].volume, e.volume);
  Enable(kDisk[0].fileSystem, e.fileSystem);
  Enable(kPassword, e.password);
  Enable(kBootType, e.bootType);
  Enable(kOs, e.os);
}

// Resets the fields that depend on the first disk's type. Choosing kFloppy, for example, sets the
// kind to kCapSpec and the capacity to 2, unticks read only and empties the copy path. Types not
// named here leave the kind alone, but the copy path is replaced on every change.
void CQorPageDisk::OnDiskTypeChanged() {
  const int t = Index(this, kDisk[0].type);
  auto* kind = Ctl<CCustomComboBox>(kDisk[0].capKind);
  if (t == kCdRom || t == kEncrypt || t == kBoot) kind->setCurrentIndex(kCapCopySize);
  if (t == kFloppy) {
    kind->setCurrentIndex(kCapSpec);
    SetEditText(kDisk[0].capacity, "2");
  }
  SetChecked(kDisk[0].readOnly, t == kCdRom || t == kEncrypt);
  if (t == kCdRom) {
    SetEditText(kDisk[0].volume, "");
    SetEditText(kDisk[0].copyPath, "");
  } else if (t == kEncrypt) {
    SetEditText(kDisk[0].copyPath, station::FolderPath(station::Folder::Login) + "login.exe");
  } else {
    SetEditText(kDisk[0].copyPath, "");
  }
  // Called even though a changed kind already triggers it through its signal, because the kind may
  // have been right already and then no signal comes.
  UpdateControls();
}

// Lets ResolveLuns adjust the three unit choices, telling it which disk the user just changed. The
// values are combo indices, so unit "1" is 0.
void CQorPageDisk::OnLunChanged(int disk) {
  std::array<int, 3> luns{};
  for (int d = 0; d < 3; ++d) luns[d] = Index(this, kDisk[d].lun);
  const std::array<int, 3> fixed = ResolveLuns(luns, disk);
  // Moving another disk's combo would otherwise call this method again, with that disk taken as
  // the one the user changed.
  m_bLoading = true;
  for (int d = 0; d < 3; ++d)
    if (fixed[d] != luns[d]) Ctl<CCustomComboBox>(kDisk[d].lun)->setCurrentIndex(fixed[d]);
  m_bLoading = false;
}

void CQorPageDisk::Browse(int disk) {
  const settings::Prompts& prompts = settings::CurrentPrompts();
  const std::string current = EditText(kDisk[disk].copyPath);
  // A CD-ROM on the first disk is made from an image file, so it asks for a file; the other cases
  // ask for a folder. A cancelled prompt, or one that is not installed, leaves the path unchanged.
  if (disk == 0 && Index(this, kDisk[0].type) == kCdRom) {
    const settings::FileRequest request{"ISO File(*.iso);;All File(*.*)", "iso", current};
    if (prompts.openFile)
      if (std::optional<std::string> path = prompts.openFile(window(), request)) SetEditText(kDisk[0].copyPath, *path);
    // Keeps the folder prompt from opening after the file prompt.
    return;
  }
  if (prompts.chooseFolder)
    if (std::optional<std::string> folder = prompts.chooseFolder(window(), layout::TextOf({0, "Please folder", "请选择文件夹"}).toStdString(), current))
      SetEditText(kDisk[disk].copyPath, FolderWithSeparator(*folder));
}

void CQorPageDisk::OnCommand(int id) {
  for (int d = 0; d < 3; ++d)
    if (id == kDisk[d].browse) return Browse(d);
  CScrollChildDialog::OnCommand(id);
}

void CQorPageDisk::LoadSettings() {
  const UserSetting& r = *m_pSetting;
  // The type is set after the kind, so its handler would replace the kind just loaded, and the
  // unit handler would compare units while some disks still show old values.
  m_bLoading = true;
  for (int d = 0; d < 3; ++d) {
    const DiskSetting& disk = r.Disk[d];
    const DiskIds& ids = kDisk[d];
    Ctl<CCustomComboBox>(ids.capKind)->setCurrentIndex(disk.DiskCapType);
    SetEditText(ids.capacity, std::to_string(disk.DiskValue));
    Ctl<CCustomComboBox>(ids.lun)->setCurrentIndex(disk.Lun);
    Ctl<CCustomComboBox>(ids.type)->setCurrentIndex(disk.DiskType);
    SetChecked(ids.readOnly, disk.ReadOnly);
    SetEditText(ids.volume, text::FromField(disk.Volume));
    Ctl<CCustomComboBox>(ids.fileSystem)->setCurrentIndex(disk.FatFormat);
    SetEditText(ids.copyPath, text::FromField(disk.CopyPath));
  }
  SetEditText(kPassword, text::FromField(r.Disk[0].DiskPass));
  Ctl<CCustomComboBox>(kBootType)->setCurrentIndex(r.Disk[0].BootType);
  Ctl<CCustomComboBox>(kOs)->setCurrentIndex(r.Disk[0].OsType);
  m_bLoading = false;
  // Copying the whole record gives the preview the fields that have no control here as well.
  // RefreshPreview later overwrites just the ones the page edits.
  std::memcpy(m_preview.get(), &r, sizeof(UserSetting));
  m_preview->Store = 0;
  // The preview object is changed in place and not replaced during the page's life, so the pointer
  // handed over here stays good across loads.
  Ctl<CDiskStatic>(kSummaryId)->SetSetting(m_preview.get());
  m_timer.start();
  // The handlers were silenced while loading, so enabling has to be brought up to date by hand.
  UpdateControls();
}

// Copies the controls into the preview without checking them, so half-typed input shows in the
// summary but does not reach the record.
void CQorPageDisk::RefreshPreview() {
  UserSetting& p = *m_preview;
  p.DiskNum = DiskCount();
  for (int d = 0; d < 3; ++d) {
    DiskSetting& disk = p.Disk[d];
    const DiskIds& ids = kDisk[d];
    // Text that is not a number is drawn as 0, whereas SaveSettings either refuses it or keeps the
    // record's value.
    disk.DiskValue = settings::ParseWholeNumber(EditText(ids.capacity)).value_or(0);
    disk.DiskCapType = Index(this, ids.capKind);
    disk.DiskType = Index(this, ids.type);
    disk.ReadOnly = IsChecked(ids.readOnly);
    text::ToField(EditText(ids.volume), disk.Volume);
    disk.FatFormat = Index(this, ids.fileSystem);
    text::ToField(EditText(ids.copyPath), disk.CopyPath);
    disk.Lun = Index(this, ids.lun);
  }
  text::ToField(EditText(kPassword), p.Disk[0].DiskPass);
  p.Disk[0].BootType = Index(this, kBootType);
  // Asks Qt for a repaint, which happens once control is back in the event loop. It is needed
  // because the view is not told that the record behind it changed.
  Ctl<CDiskStatic>(kSummaryId)->update();
}

bool CQorPageDisk::SaveSettings() {
  UserSetting& r = *m_pSetting;
  // Shows the message and returns false, so each check can refuse in a single return.
  auto refuse = [this](unsigned stringId) {
    Message(LoadResString(stringId), settings::MessageIcon::Warning);
    return false;
  };
  // Checked apart from the loop below because a CD-ROM needs its image whatever its capacity kind
  // is.
  if (Index(this, kDisk[0].type) == kCdRom && EditText(kDisk[0].copyPath).empty()) return refuse(20007);
  for (const DiskIds& d : kDisk)
    if (Index(this, d.capKind) == kCapCopySize && EditText(d.copyPath).empty()) return refuse(20007);
  // Capacities are collected here first, so a bad one on the third disk is found before the first
  // disk's value is written.
  int values[3];
  for (int d = 0; d < 3; ++d) {
    const std::optional<int> v = settings::ParseWholeNumber(EditText(kDisk[d].capacity));
    // Blank, non-numeric and 0 all end up as 0 here, and they are refused only for the kind that
    // uses a typed capacity.
    if (Index(this, kDisk[d].capKind) == kCapSpec && v.value_or(0) == 0) return refuse(20008);
    // For the other kinds unreadable text keeps the stored value: a blank field over a stored 512
    // leaves 512, while a typed 0 is saved as 0.
    values[d] = v.value_or(r.Disk[d].DiskValue);
  }
  r.DiskNum = DiskCount();
  // The index counts from 0 and the count from 1, hence >=. With two disks, units "1" and "2" (0
  // and 1) pass and unit "3" (2) is refused.
  if (Index(this, kDisk[0].lun) >= r.DiskNum) return refuse(20012);
  for (int d = 0; d < 3; ++d) {
    DiskSetting& disk = r.Disk[d];
    const DiskIds& ids = kDisk[d];
    disk.DiskValue = values[d];
    // An index of -1 means nothing is selected, for instance when the stored value had no matching
    // entry, and the field then keeps its value.
    auto keep = [](int index, int32_t& field) {
      if (index >= 0) field = index;
    };
    keep(Index(this, ids.capKind), disk.DiskCapType);
    keep(Index(this, ids.type), disk.DiskType);
    disk.ReadOnly = IsChecked(ids.readOnly);
    text::ToField(EditText(ids.volume), disk.Volume);
    keep(Index(this, ids.fileSystem), disk.FatFormat);
    text::ToField(EditText(ids.copyPath), disk.CopyPath);
    keep(Index(this, ids.lun), disk.Lun);
  }
  // The password, boot type and system have one control each and are stored with the first disk.
  text::ToField(EditText(kPassword), r.Disk[0].DiskPass);
  if (const int b = Index(this, kBootType); b >= 0) r.Disk[0].BootType = b;
  if (const int o = Index(this, kOs); o >= 0) r.Disk[0].OsType = o;
  return true;
}
