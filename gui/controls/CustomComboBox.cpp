#include "gui/controls/CustomComboBox.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPolygon>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>

#include "gui/controls/CustomScrollBar.h"
#include "gui/skin/SkinQt.h"

namespace {

class RowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(CCustomComboBox::kItemHeight);
    return s;
  }
};

// The list drops down under the combo as a plain list. Styles that open it
// as a menu over the combo (Fusion) hide its scroll bar and put arrows at
// its ends instead, so a long list showed no bar and could only be wheeled.
class DropDownStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    if (hint == SH_ComboBox_Popup) return 0;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
};

}  // namespace

CCustomComboBox::CCustomComboBox(QWidget* parent) : QComboBox(parent) {
  auto* style = new DropDownStyle;
  style->setParent(this);
  setStyle(style);
  setAttribute(Qt::WA_Hover);
  setMaxVisibleItems(kMaxVisible);
  setItemDelegate(new RowDelegate(this));
  auto* bar = new CCustomScrollBar(Qt::Vertical);
  bar->SetThickness(kButtonWidth);
  view()->setVerticalScrollBar(bar);
  view()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

int CCustomComboBox::AddString(const QString& text) {
  int index = count();
  if (m_bSorted) {
    index = 0;
    while (index < count() && itemText(index).compare(text, Qt::CaseInsensitive) <= 0) ++index;
  }
  insertItem(index, text);
  return index;
}

bool CCustomComboBox::SetItemData(int index, qint64 data) {
  if (index < 0 || index >= count()) return false;
  setItemData(index, QVariant::fromValue(data));
  return true;
}

qint64 CCustomComboBox::GetItemData(int index) const {
  if (index < 0 || index >= count()) return -1;
  const QVariant v = itemData(index);
  return v.isValid() ? v.toLongLong() : 0;
}

QString CCustomComboBox::FaceText() const {
  if (currentIndex() < 0) return QString();
  QString text = currentText();
  if (m_bCompactFace) text.replace(QRegularExpression(QStringLiteral("   +")), QStringLiteral("  "));
  // A text wider than the face ends in an ellipsis rather than a cut.
  return QFontMetrics(font()).elidedText(text, Qt::ElideRight, ItemRect().width() - 4);
}

QRect CCustomComboBox::DropButtonRect() const {
  return QRect(width() - 1 - kButtonWidth, 1, kButtonWidth, height() - 1);
}

QRect CCustomComboBox::ItemRect() const {
  return QRect(QPoint(3, 3), QPoint(width() - 2 - kButtonWidth - 1, height() - 4));
}

void CCustomComboBox::paintEvent(QPaintEvent*) {
  using namespace skin;
  QPainter p(this);
  p.setFont(font());
  p.fillRect(rect(), FromColorRef(isEnabled() ? kGround : kGroundDisabled));
  const QRect b = DropButtonRect();
  QColor arrow = FromArgb(g_argbSkin);
  if (m_bDropped) {
    p.fillRect(b, FromColorRef(g_clrSkin));
    arrow = Qt::white;
  } else if (m_bHover || hasFocus()) {
    p.fillRect(b, FromColorRef(g_clrSkinLight));
  }
  const int x0 = b.left() + b.width() / 2 - 3, y0 = b.top() + b.height() / 2 - 2;
  QPolygon tri;
  tri << QPoint(x0, y0) << QPoint(x0 + 7, y0) << QPoint(b.left() + b.width() / 2, y0 + 4);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(arrow);
  p.drawPolygon(tri);
  p.setRenderHint(QPainter::Antialiasing, false);
  FrameRect(p, rect(), FromColorRef(g_clrSkin));
  if (currentIndex() >= 0) {
    p.setPen(isEnabled() ? QColor(Qt::black) : FromColorRef(kTextDisabled));
    p.drawText(ItemRect().adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, FaceText());
  }
}

void CCustomComboBox::showPopup() {
  emit aboutToDropDown(this);
  m_bDropped = true;
  update();
  QComboBox::showPopup();
  // Under the combo, n rows of 18 pixels plus the frame, at least as wide as
  // the combo and wide enough for its longest item beside the bar (within
  // the screen), above the combo when the screen ends below it.
  QWidget* popup = view()->window();
  if (!popup || popup == window()) return;
  const int rows = std::min(count(), maxVisibleItems());
  const QSize size(std::max(width(), DroppedWidth()), rows * kItemHeight + 2);
  QRect place(mapToGlobal(QPoint(0, height())), size);
  if (const QScreen* s = screen()) {
    const QRect area = s->availableGeometry();
    place.setWidth(std::min(place.width(), area.width()));
    if (place.right() > area.right()) place.moveRight(area.right());
    if (place.bottom() > area.bottom() && mapToGlobal(QPoint(0, 0)).y() - size.height() >= area.top())
      place.moveBottom(mapToGlobal(QPoint(0, 0)).y() - 1);
  }
  popup->setGeometry(place);
}

int CCustomComboBox::DroppedWidth() const {
  int widest = 0;
  const QFontMetrics metrics(view()->font());
  for (int i = 0; i < count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(itemText(i)));
  const bool bar = count() > maxVisibleItems();
  // The rows' text margins, the list's frame and the bar when it shows.
  return widest + 12 + 2 + (bar ? view()->verticalScrollBar()->sizeHint().width() : 0);
}

void CCustomComboBox::hidePopup() {
  QComboBox::hidePopup();
  m_bDropped = false;
  m_bHover = false;
  update();
}

void CCustomComboBox::enterEvent(QEnterEvent* event) {
  m_bHover = true;
  update();
  QComboBox::enterEvent(event);
}

void CCustomComboBox::leaveEvent(QEvent* event) {
  // The hover look stays while the list is open.
  if (!m_bDropped) {
    m_bHover = false;
    update();
  }
  QComboBox::leaveEvent(event);
}

void CCustomComboBox::focusInEvent(QFocusEvent* event) {
  QComboBox::focusInEvent(event);
  update();
}

void CCustomComboBox::focusOutEvent(QFocusEvent* event) {
  QComboBox::focusOutEvent(event);
  update();
}
