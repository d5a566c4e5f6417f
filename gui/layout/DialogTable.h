// Windows and pages as data: a table of controls (id, kind, geometry in
// dialog units, text) that one routine turns into widgets. Every widget
// keeps its control id (property "ctrlId") and its text's source, so windows
// find controls by id and relabel them all when the language changes.
//
// Dialog units become pixels through fixed base units per template font (a
// horizontal unit is a quarter, a vertical one an eighth of them), never
// through the fonts installed here, so layouts do not move between machines.
#pragma once
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <span>

namespace layout {

// A control's text: a string-table id, or literal texts per language (the
// English one serves both when there is no Chinese one).
struct ControlText {
  unsigned id = 0;
  const char* en = nullptr;
  const char* zh = nullptr;
};
// The text in the current language.
QString TextOf(const ControlText& text);

enum class Kind {
  Static,       // QLabel
  Button,       // CCustomButton
  CheckBox,     // QCheckBox
  Radio,        // QRadioButton
  GroupBox,     // QGroupBox
  Edit,         // CCustomEdit
  ScriptEdit,   // CScriptEdit
  Combo,        // CCustomComboBox
  ListBox,      // CCustomListBox
  BinList,      // CBinListBox
  CheckList,    // CCheckListCtrl
  Tab,          // CCustomTabCtrl
  VScrollBar,   // CCustomScrollBar, vertical
  ColorText,    // CColorText
  DiskView,     // CDiskStatic
  Slider,       // QSlider, horizontal
};

// Style bits of a control.
enum Style : unsigned {
  kNone = 0,
  kNumber = 1u << 0,    // edit: digits only
  kPassword = 1u << 1,  // edit
  kReadOnly = 1u << 2,  // edit
  kSort = 1u << 3,      // combo: sorted
  kCenter = 1u << 4,    // static / colour text
  kRight = 1u << 5,     // static / colour text
  kDisabled = 1u << 6,
  kHidden = 1u << 7,
  kGroup = 1u << 8,     // radio: starts a new group (radios join the last one)
};

struct ControlSpec {
  int id;
  Kind kind;
  int x, y, cx, cy;  // dialog units
  ControlText text;
  unsigned style = kNone;
};

// Pixels per 4 horizontal and per 8 vertical dialog units.
struct BaseUnits {
  int x, y;
};
inline constexpr BaseUnits kShellDlg8{6, 13};     // "MS Shell Dlg" 8
inline constexpr BaseUnits kCourierNew9{7, 15};   // "Courier New" 9

// Window styles of a dialog template.
enum DialogStyle : unsigned {
  kMinimizeBox = 1u << 0,
  kMaximizeBox = 1u << 1,
};

struct DialogTemplate {
  unsigned id;
  ControlText caption;
  const char* fontFamily;
  double fontPoints;
  BaseUnits units;
  int cx, cy;  // client size in dialog units
  unsigned style;
  std::span<const ControlSpec> controls;
};

QRect DluToPixels(BaseUnits units, int x, int y, int cx, int cy);
QSize ClientSize(const DialogTemplate& tpl);
QFont TemplateFont(const DialogTemplate& tpl);

// Control ids of the standard buttons.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Creates the template's controls as children of parent, in table order,
// at their pixel geometry, with the template's font; a button's click calls
// onCommand with its id.
void BuildControls(QWidget* parent, const DialogTemplate& tpl, const std::function<void(int)>& onCommand);
// One control; also for windows that add controls of their own.
QWidget* CreateControl(QWidget* parent, const ControlSpec& spec, BaseUnits units,
                       const std::function<void(int)>& onCommand);

void SetControlId(QWidget* widget, int id);
int ControlId(const QWidget* widget);  // -1 without one
// The first widget below root (root excluded) with the id, else null.
QWidget* FindControl(const QWidget* root, int id);
template <class T>
T* Control(const QWidget* root, int id) {
  return qobject_cast<T*>(FindControl(root, id));
}

// Remembers where a widget's text comes from and shows it.
void SetControlText(QWidget* widget, const ControlText& text);
// Shows every remembered text below and at root in the current language.
void RelabelControls(QWidget* root);

}  // namespace layout
