/*
 * Shows and stores the drive's identity strings, its three hexadecimal numbers and its serial
 * number style. Two tables pair edit controls with record fields, so the constructor, LoadSettings
 * and SaveSettings loop over the same rows to limit, fill and read the edits. Saving parses the
 * three numbers before it writes any field, so a refused number leaves the whole record as it was.
 */
#include "gui/settings/PageProduct.h"

#include <QLineEdit>
#include <QRegularExpressionValidator>

#include <cstdio>

#include "engine/settings/UserSetting.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/settings/SettingsRules.h"
#include "platform/text/Utf.h"

namespace {

using layout::ControlSpec;
using layout::Kind;

// The serial number radios are read in the order Auto, Fixed, Increase and stored as 0, 1 and 2.
constexpr ControlSpec kControls[] = {
    {-1, Kind::GroupBox, 5, 28, 316, 46, {0, "SCSI"}},
    {-1, Kind::GroupBox, 5, 78, 316, 46, {0, "USB"}},
    {-1, Kind::GroupBox, 5, 128, 316, 74, {0, "Serial number", "序列号"}},
    {-1, Kind::Static, 10, 10, 40, 8, {0, "VID:"}},
    {1007, Kind::Edit, 40, 8, 50, 12, {}},
    {-1, Kind::Static, 110, 10, 40, 8, {0, "PID:"}},
    {1008, Kind::Edit, 140, 8, 50, 12, {}},
    {-1, Kind::Static, 210, 10, 40, 8, {0, "BCD:"}},
    {1013, Kind::Edit, 240, 8, 50, 12, {}},
    {-1, Kind::Static, 12, 42, 66, 8, {0, "Vendor info:", "厂商信息:"}},
    {1009, Kind::Edit, 80, 40, 150, 12, {}},
    {-1, Kind::Static, 12, 58, 66, 8, {0, "Product info:", "产品信息:"}},
    {1010, Kind::Edit, 80, 56, 150, 12, {}},
    {-1, Kind::Static, 12, 92, 66, 8, {0, "Vendor string:", "厂商字符串:"}},
    {1011, Kind::Edit, 80, 90, 230, 12, {}},
    {-1, Kind::Static, 12, 108, 66, 8, {0, "Product string:", "产品字符串:"}},
    {1012, Kind::Edit, 80, 106, 230, 12, {}},
    {-1, Kind::Static, 12, 142, 45, 8, {0, "Type:", "类型:"}},
    {1025, Kind::Radio, 60, 141, 45, 10, {0, "Auto", "自动"}, layout::kGroup},
    {1026, Kind::Radio, 110, 141, 45, 10, {0, "Fixed", "固定"}},
    {1027, Kind::Radio, 160, 141, 50, 10, {0, "Increase", "递增"}},
    {-1, Kind::Static, 12, 158, 45, 8, {0, "Character:", "字符:"}},
    {1028, Kind::Combo, 60, 156, 80, 12, {}},
    {-1, Kind::Static, 12, 174, 45, 8, {0, "Serial No.:", "序列号:"}},
    {1029, Kind::Edit, 60, 172, 60, 12, {}},
    {1030, Kind::Edit, 125, 172, 120, 12, {}},
    {-1, Kind::Static, 12, 190, 300, 8, {0, "**The SN length will same as your enter the sn length.", "**序列号的长度与输入的序列号长度相同。"}},
};
constexpr layout::DialogTemplate kTemplate{
    CQorPageProduct::kTemplateId, {}, "MS Shell Dlg", 8, layout::kShellDlg8, 326, 206, 0, kControls};

// One text edit and its UTF-16 array in the record, given by byte offset because the arrays differ
// in length and so in member type. The capacity counts char16_t units with the terminator and has
// to match the array.
struct TextField {
  int id;
  std::size_t offset, capacity;
};
constexpr TextField kTexts[] = {
    {1009, offsetof(UserSetting, VendorCode), 32},   {1010, offsetof(UserSetting, ProductCode), 32},
    {1011, offsetof(UserSetting, VendorString), 64}, {1012, offsetof(UserSetting, ProductString), 64},
    {1029, offsetof(UserSetting, SnHeader), 16},     {1030, offsetof(UserSetting, SnValue), 32},
};
struct HexField {
  int id;
  const char* name;
  uint16_t UserSetting::*field;
};
// SaveSettings indexes these rows with 0 to 2 and keeps their values in an array of three, so a
// new row needs those bounds raised as well.
constexpr HexField kHex[] = {{1007, "VID", &UserSetting::VID}, {1008, "PID", &UserSetting::PID},
                             {1013, "BCD", &UserSetting::BCD}};

// The offset is in bytes, so it is added to a byte pointer before the cast to char16_t.
char16_t* FieldOf(UserSetting& record, const TextField& f) {
  return reinterpret_cast<char16_t*>(reinterpret_cast<unsigned char*>(&record) + f.offset);
}

}  // namespace

CQorPageProduct::CQorPageProduct() : CScrollChildDialog(kTemplate) {
  // Leaves room for the terminator: a capacity of 32 allows 31 characters.
  for (const TextField& f : kTexts) Ctl<QLineEdit>(f.id)->setMaxLength(static_cast<int>(f.capacity - 1));
  for (const HexField& h : kHex) {
    auto* e = Ctl<QLineEdit>(h.id);
    e->setMaxLength(4);
    // The pattern accepts an empty edit so that the user can clear it while typing; SaveSettings
    // refuses that through ParseHex16. The edit is the validator's parent and deletes it.
    e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Fa-f]{0,4}")), e));
  }
}

void CQorPageProduct::LoadSettings() {
  UserSetting& r = *m_pSetting;
  SetComboStrings(1028, 30010, 3);
  for (const HexField& h : kHex) {
    char buf[8];
    // Pads to four digits, so 0x1A shows as 001A.
    std::snprintf(buf, sizeof buf, "%04X", r.*h.field);
    SetEditText(h.id, buf);
  }
  for (const TextField& f : kTexts) SetEditText(f.id, text::FromField(FieldOf(r, f), f.capacity));
  SetRadio({1025, 1026, 1027}, r.SnStyle);
  Ctl<CCustomComboBox>(1028)->setCurrentIndex(r.SnCharType);
  // Style 1 is Fixed, the one style for which the character type cannot be chosen; OnCommand
  // applies the same rule when a radio is clicked.
  Enable(1028, r.SnStyle != 1);
}

bool CQorPageProduct::SaveSettings() {
  UserSetting& r = *m_pSetting;
  uint16_t values[3];
  for (int i = 0; i < 3; ++i) {
    const std::optional<uint16_t> v = settings::ParseHex16(EditText(kHex[i].id));
    if (!v) {
      FieldMessage(kHexDigitsText, {0, kHex[i].name});
      return false;
    }
    values[i] = *v;
  }
  for (int i = 0; i < 3; ++i) r.*kHex[i].field = values[i];
  for (const TextField& f : kTexts) text::ToField(EditText(f.id), FieldOf(r, f), f.capacity);
  // GetRadio gives -1 when no radio is chosen; that becomes 0, Auto.
  r.SnStyle = std::max(0, GetRadio({1025, 1026, 1027}));
  if (const int type = Ctl<CCustomComboBox>(1028)->currentIndex(); type >= 0) r.SnCharType = type;
  return true;
}

void CQorPageProduct::OnCommand(int id) {
  if (id == 1025 || id == 1026 || id == 1027) return Enable(1028, !IsChecked(1026));
  CScrollChildDialog::OnCommand(id);
}
