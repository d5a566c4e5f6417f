/*
 * Builds a dialog's widgets from a table of control rows and rewrites their texts when asked.
 * BuildControls sets the font, passes each row to CreateControl and groups the radio buttons;
 * CreateControl makes the widget for the row's kind, then applies id, rectangle, text and state in
 * steps shared by all kinds. The id and the text sources stay on the widget as dynamic properties,
 * which FindControl and RelabelControls read later, so no separate list of controls has to be kept
 * in step.
 */
#include "gui/layout/DialogTable.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>

#include "gui/controls/BinListBox.h"
#include "gui/controls/CheckListCtrl.h"
#include "gui/controls/ColorText.h"
#include "gui/controls/CustomButton.h"
#include "gui/controls/CustomComboBox.h"
#include "gui/controls/CustomEdit.h"
#include "gui/controls/CustomListBox.h"
#include "gui/controls/CustomScrollBar.h"
#include "gui/controls/CustomTabCtrl.h"
#include "gui/skin/SkinQt.h"
#include "strings/StringTable.h"

namespace layout {
namespace {

constexpr const char* kIdProperty = "ctrlId";
constexpr const char* kTextIdProperty = "textId";
constexpr const char* kTextEnProperty = "textEn";
constexpr const char* kTextZhProperty = "textZh";

// A widget's own text property is tried first and the window title last; a child widget of no
// listed kind is left alone.
void ApplyText(QWidget* w, const QString& text) {
  if (auto* b = qobject_cast<QAbstractButton*>(w))
    b->setText(text);
  else if (auto* l = qobject_cast<QLabel*>(w))
    l->setText(text);
  else if (auto* g = qobject_cast<QGroupBox*>(w))
    g->setTitle(text);
  else if (auto* c = qobject_cast<CColorText*>(w))
    c->SetWindowText(text.toStdString());
  else if (auto* e = qobject_cast<QLineEdit*>(w))
    e->setText(text);
  else if (w->isWindow())
    w->setWindowTitle(text);
}

}  // namespace

QString TextOf(const ControlText& text) {
  // A string id takes precedence over the literal texts. Without one, a missing translation falls
  // back to the other language, and to an empty string if both are null.
  if (text.id != 0) return QString::fromStdString(LoadResString(text.id));
  if (strings::GetUiLanguage() == strings::UiLanguage::SimplifiedChinese && text.zh)
    return QString::fromUtf8(text.zh);
  return QString::fromUtf8(text.en ? text.en : (text.zh ? text.zh : ""));
}

QRect DluToPixels(BaseUnits u, int x, int y, int cx, int cy) {
  // A horizontal unit is a quarter of the base width, a vertical one an eighth of the base height.
  // Multiplying first keeps precision: 50 units at base 6 give 75 pixels, where dividing first
  // would give 72.
  return QRect(x * u.x / 4, y * u.y / 8, cx * u.x / 4, cy * u.y / 8);
}

QSize ClientSize(const DialogTemplate& tpl) { return DluToPixels(tpl.units, 0, 0, tpl.cx, tpl.cy).size(); }

QFont TemplateFont(const DialogTemplate& tpl) { return skin::PointFont(tpl.fontFamily, tpl.fontPoints); }

void SetControlId(QWidget* widget, int id) { widget->setProperty(kIdProperty, id); }

int ControlId(const QWidget* widget) {
  const QVariant v = widget->property(kIdProperty);
  // A widget that was never given an id answers -1, which keeps it apart from one with id 0.
  return v.isValid() ? v.toInt() : -1;
}

QWidget* FindControl(const QWidget* root, int id) {
  // Searches nested children too, but not root itself; if an id is repeated, the first match is
  // returned.
  for (QWidget* w : root->findChildren<QWidget*>())
    if (ControlId(w) == id) return w;
  return nullptr;
}

void SetControlText(QWidget* widget, const ControlText& text) {
  // Stored even when it is 0, because RelabelControls recognises a labelled widget by the presence
  // of this property.
  widget->setProperty(kTextIdProperty, text.id);
  // The texts are copied into the widget, so the caller's pointers need not outlive this call.
  widget->setProperty(kTextEnProperty, text.en ? QString::fromUtf8(text.en) : QString());
  widget->setProperty(kTextZhProperty, text.zh ? QString::fromUtf8(text.zh) : QString());
  ApplyText(widget, TextOf(text));
}

void RelabelControls(QWidget* root) {
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  // findChildren leaves out root, whose window title may need the new language too.
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    const QVariant id = w->property(kTextIdProperty);
    if (!id.isValid()) continue;
    // The two byte arrays must live until ApplyText has run, since ControlText only points into
    // them. Empty ones become null again, so that the fallback in TextOf works.
    const QByteArray en = w->property(kTextEnProperty).toString().toUtf8();
    const QByteArray zh = w->property(kTextZhProperty).toString().toUtf8();
    const ControlText text{id.toUInt(), en.isEmpty() ? nullptr : en.constData(),
                           zh.isEmpty() ? nullptr : zh.constData()};
    ApplyText(w, TextOf(text));
  }
}

QWidget* CreateControl(QWidget* parent, const ControlSpec& spec, BaseUnits units,
                       const std::function<void(int)>& onCommand) {
  // Each case must set w, since the steps after the switch use it without a check.
  QWidget* w = nullptr;
  const int id = spec.id;
  switch (spec.kind) {
    case Kind::Static: {
      auto* l = new QLabel(parent);
      l->setAlignment((spec.style & kCenter ? Qt::AlignHCenter : spec.style & kRight ? Qt::AlignRight : Qt::AlignLeft) |
                      Qt::AlignTop);
      l->setWordWrap(true);
      w = l;
      break;
    }
    case Kind::Button: {
      auto* b = new CCustomButton(parent);
      // The callback and id are copied into the lambda because the connection outlives this call;
      // with b as context it ends with the button.
      if (onCommand) QObject::connect(b, &QPushButton::clicked, b, [onCommand, id] { onCommand(id); });
      w = b;
      break;
    }
    case Kind::CheckBox: {
      auto* b = new QCheckBox(parent);
      // The clicked signal comes from a click and not from setChecked, so filling in a dialog from
      // code sends no command.
      if (onCommand) QObject::connect(b, &QCheckBox::clicked, b, [onCommand, id] { onCommand(id); });
      w = b;
      break;
    }
    case Kind::Radio: {
      auto* b = new QRadioButton(parent);
      if (onCommand) QObject::connect(b, &QRadioButton::clicked, b, [onCommand, id] { onCommand(id); });
      w = b;
      break;
    }
    case Kind::GroupBox: w = new QGroupBox(parent); break;
    case Kind::Edit: {
      auto* e = new CCustomEdit(parent);
      // Accepts digits only, with no sign, and also an empty field; the edit owns the validator.
      if (spec.style & kNumber)
        e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
      if (spec.style & kPassword) e->setEchoMode(QLineEdit::Password);
      e->setReadOnly(spec.style & kReadOnly);
      w = e;
      break;
    }
    case Kind::ScriptEdit: w = new CScriptEdit(parent); break;
    case Kind::Combo: {
      auto* c = new CCustomComboBox(parent);
      c->SetSorted(spec.style & kSort);
      w = c;
      break;
    }
    case Kind::ListBox: w = new CCustomListBox(parent); break;
    case Kind::BinList: w = new CBinListBox(parent); break;
    case Kind::CheckList: w = new CCheckListCtrl(parent); break;
    case Kind::Tab: w = new CCustomTabCtrl(parent); break;
    case Kind::VScrollBar: {
      auto* s = new CCustomScrollBar(Qt::Vertical, parent);
      w = s;
      break;
    }
    case Kind::ColorText: {
      auto* c = new CColorText(parent);
      c->m_align = spec.style & kCenter ? Qt::AlignHCenter : spec.style & kRight ? Qt::AlignRight : Qt::AlignLeft;
      w = c;
      break;
    }
    case Kind::DiskView: w = new CDiskStatic(parent); break;
    case Kind::Slider: w = new QSlider(Qt::Horizontal, parent); break;
  }
  SetControlId(w, id);
  w->setGeometry(DluToPixels(units, spec.x, spec.y, spec.cx, spec.cy));
  // Must follow setGeometry, because the thickness is taken from the width just set.
  if (auto* bar = qobject_cast<CCustomScrollBar*>(w)) bar->SetThickness(w->width());
  // A control with no text at all gets no text properties, so RelabelControls passes over it and
  // leaves its contents alone.
  if (spec.text.id || spec.text.en || spec.text.zh) SetControlText(w, spec.text);
  if (spec.style & kDisabled) w->setEnabled(false);
  // An explicit hide keeps the control hidden when its parent is shown later.
  if (spec.style & kHidden) w->hide();
  return w;
}

void BuildControls(QWidget* parent, const DialogTemplate& tpl, const std::function<void(int)>& onCommand) {
  const QFont font = TemplateFont(tpl);
  // Children without a font of their own inherit this one.
  parent->setFont(font);
  QButtonGroup* group = nullptr;
  for (const ControlSpec& spec : tpl.controls) {
    QWidget* w = CreateControl(parent, spec, tpl.units, onCommand);
    if (auto* radio = qobject_cast<QRadioButton*>(w)) {
      // The first radio button and each one with kGroup open a new exclusive group: A (kGroup), B,
      // C (kGroup), D give A-B and C-D. Without groups Qt would make all radio buttons of one
      // parent exclude each other. The flag on other kinds of control has no effect here.
      if (!group || (spec.style & kGroup)) group = new QButtonGroup(parent);
      group->addButton(radio);
    }
  }
}

}  // namespace layout
