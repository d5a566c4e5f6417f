#include "gui/controls/CustomComboBox.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPolygon>
#include <QStyledItemDelegate>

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

}  // namespace

CCustomComboBox::CCustomComboBox(QWidget* parent) : QComboBox(parent) {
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
    p.drawText(ItemRect().adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               currentText());
  }
}

void CCustomComboBox::showPopup() {
  emit aboutToDropDown(this);
  m_bDropped = true;
  update();
  QComboBox::showPopup();
  // Under the combo, as wide as it, n rows of 18 pixels plus the frame.
  const int rows = std::min(count(), maxVisibleItems());
  QWidget* popup = view()->window();
  if (popup && popup != window())
    popup->setGeometry(QRect(mapToGlobal(QPoint(0, height())), QSize(width(), rows * kItemHeight + 2)));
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
