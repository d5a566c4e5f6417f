// The base of the settings pages: a child page of the settings dialog that
// sits in the dialog's page area, or, when it is taller than the area,
// inside a scrolling frame (CFrameDialog) that it owns. The wheel scrolls
// the page in its frame, 20 pixels a step, whatever control is under the
// mouse but a list with rows out of sight, which scrolls itself; Enter and
// Escape press the settings dialog's OK and Cancel.
//
// Pages reach the record and the flash list through the two pointers the
// dialog sets before LoadSettings; both stay valid for the page's life.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>

#include "gui/settings/SettingsPrompts.h"
#include "gui/windows/ChildDialog.h"

struct UserSetting;
class CFlashList;

class CScrollChildDialog : public CChildDialog {
  Q_OBJECT
 public:
  static constexpr int kWheelStep = 20;
  static constexpr int kFramePage = 80;
  // String-table texts of the pages' refusals.
  static constexpr unsigned kWholeNumberText = 20301;
  static constexpr unsigned kHexDigitsText = 20302;

  explicit CScrollChildDialog(const layout::DialogTemplate& tpl);
  ~CScrollChildDialog() override;

  // Puts the page into parent, inside a new scrolling frame when withFrame.
  bool Create(QWidget* parent, bool withFrame);
  // Without a frame: the page's rectangle. With one: the frame's; the page
  // sits at its top and the bar runs 0..(page height - area height + 80)
  // with a page of 80.
  void MoveWindow(const QRect& rect);
  void ShowWindow(bool show);
  // With a frame: scrolls by 20 pixels (towards the user for a negative
  // delta). Without one: nothing. True either way.
  bool ScrollByWheel(int delta);
  CFrameDialog* Frame() const { return m_pFrame; }

  UserSetting* m_pSetting = nullptr;
  CFlashList* m_pFlashList = nullptr;

  void OnOK() override;
  void OnCancel() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool InScrollingList(const QWidget* w) const;
  void mousePressEvent(QMouseEvent* event) override;

  // Helpers over the template's controls.
  template <class T>
  T* Ctl(int id) const {
    return layout::Control<T>(this, id);
  }
  void SetChecked(int id, bool checked);
  bool IsChecked(int id) const;
  void SetRadio(std::initializer_list<int> ids, int index);
  int GetRadio(std::initializer_list<int> ids) const;  // -1 when none is chosen
  void Enable(int id, bool enabled);
  void SetComboItems(int id, std::initializer_list<const char*> texts);
  void SetComboStrings(int id, unsigned firstStringId, int count);
  std::string EditText(int id) const;
  void SetEditText(int id, const std::string& text);
  void Message(const std::string& text, settings::MessageIcon icon);
  // The warning of a string-table text whose "%s" becomes the field's label.
  void FieldMessage(unsigned textId, const layout::ControlText& field);
  // The whole number in an edit; a message naming the field and nothing
  // when the text is not one. A disabled edit never refuses: its number,
  // else `keep`.
  std::optional<int> ReadNumber(int id, const layout::ControlText& field, int keep);

 private:
  CFrameDialog* m_pFrame = nullptr;
};
