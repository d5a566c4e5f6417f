/*
 * Checks that a dialog template turns into controls with the right pixel geometry, ids and texts.
 * One test converts dialog units directly; the other builds a dialog and a page from the same
 * template and switches the interface language while they exist. The switch is a free function
 * that takes no window, so open windows have to follow it by themselves.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include "gui/controls/CustomButton.h"
#include "gui/layout/UiLanguage.h"
#include "gui/tests/support/QtApp.h"
#include "gui/windows/ChildDialog.h"
#include "gui/windows/CustomDialog.h"

using layout::ControlSpec;
using layout::Kind;

namespace {
constexpr ControlSpec kControls[] = {
    {1001, Kind::Static, 8, 8, 100, 8, {30050}},
    {1002, Kind::Button, 8, 24, 50, 14, {0, "Import", "导入"}},
    {1003, Kind::Button, 64, 24, 50, 14, {0, "Only English"}},
};
constexpr layout::DialogTemplate kTemplate{
    901, {0, "Setting", "设置"}, "MS Shell Dlg", 8, layout::kShellDlg8, 200, 60, 0, kControls};
}  // namespace

TEST(DialogTable, DialogUnitsUseFixedBaseUnits) {
  // This font scales x by 6/4 and y by 13/8 and drops fractions: 306 gives 459, and 182 gives
  // 295.75, cut to 295.
  EXPECT_EQ(layout::DluToPixels(layout::kShellDlg8, 306, 0, 10, 182), QRect(459, 0, 15, 295));
  EXPECT_EQ(layout::DluToPixels(layout::kShellDlg8, 8, 24, 50, 14), QRect(12, 39, 75, 22));
  EXPECT_EQ(layout::DluToPixels(layout::kCourierNew9, 4, 8, 4, 8), QRect(7, 15, 7, 15));
}

TEST(DialogTable, ControlsAreFoundByIdAndRelabelledOnLanguageChange) {
  guitest::App();
  layout::SwitchUiLanguage(strings::UiLanguage::English);
  CCustomDialog dlg(kTemplate);
  auto* label = layout::Control<QLabel>(dlg.ClientArea(), 1001);
  auto* import = layout::Control<CCustomButton>(dlg.ClientArea(), 1002);
  ASSERT_TRUE(label && import);
  EXPECT_EQ(layout::FindControl(dlg.ClientArea(), 4711), nullptr);
  EXPECT_EQ(import->geometry(), QRect(12, 39, 75, 22));
  EXPECT_EQ(label->text(), QStringLiteral("Auto alloc"));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Setting"));

  layout::SwitchUiLanguage(strings::UiLanguage::SimplifiedChinese);
  // label was fetched before the switch, so the dialog must change the text of the existing
  // widget; replacing it would leave this pointer dangling.
  EXPECT_EQ(label->text(), QStringLiteral("自动分配"));
  EXPECT_EQ(import->text(), QStringLiteral("导入"));
  // A control without a Chinese text keeps its English one.
  EXPECT_EQ(layout::Control<CCustomButton>(dlg.ClientArea(), 1003)->text(), QStringLiteral("Only English"));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("设置"));
  // Pages relabel too.
  CChildDialog page(kTemplate, nullptr);
  layout::SwitchUiLanguage(strings::UiLanguage::English);
  EXPECT_EQ(layout::Control<QLabel>(&page, 1001)->text(), QStringLiteral("Auto alloc"));
  EXPECT_EQ(import->text(), QStringLiteral("Import"));
}
