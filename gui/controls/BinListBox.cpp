/*
 * A list of capacity bins whose rows are stored as item texts and drawn by a delegate. A double
 * click on the selected row goes to EditAt, which opens a number editor left of the colour swatch
 * or the colour chooser from there on. Neither changes the row: the result goes out as a queued
 * signal with the row's index, and the receiver decides. Painting and hit testing compute the same
 * layout separately, so offsets, label format and font must change together.
 */
#include "gui/controls/BinListBox.h"

#include <QColorDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>

#include "gui/controls/BinItems.h"
#include "gui/skin/SkinQt.h"

namespace {

// The item text has its own role, so the delegate finds it here and the display role stays unset.
constexpr int kTextRole = Qt::UserRole + 1;

QString Q(const std::string& s) { return QString::fromStdString(s); }

class BinDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(100, CBinListBox::kItemHeight);
  }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    using namespace skin;
    const QRect r = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    p->save();
    // The Active palette group is used whatever the focus, so a selected row keeps its colours
    // while the editor has the focus.
    p->fillRect(r, selected ? option.palette.color(QPalette::Active, QPalette::Highlight) : QColor(Qt::white));
    p->setPen(selected ? option.palette.color(QPalette::Active, QPalette::HighlightedText) : QColor(Qt::black));
    const QFont font = CBinListBox::BinFont();
    p->setFont(font);
    const std::string item = index.data(kTextRole).toString().toStdString();
    // The number comes from the row at paint time, so rows renumber themselves when a bin is
    // inserted above them.
    const QString label = Q(BinLabel(index.row(), item));
    const QRect labelRect = r.adjusted(5, 2, -5, 2);
    p->drawText(labelRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label);
    if (item != kEmptyBin) {
      const int left = labelRect.left() + QFontMetrics(font).horizontalAdvance(label) + 10;
      // Corner points of a QRect are inclusive, hence the -1: with left at 100 the swatch covers
      // 100 to 159, which is 60 pixels. The fill below is inset by 4 on each side and is 52 wide.
      const QRect swatch(QPoint(left, r.top()), QPoint(left + 60 - 1, r.bottom()));
      FrameRect(*p, swatch.adjusted(2, 2, -2, -2), FromColorRef(g_clrSkinLight));
      p->fillRect(swatch.adjusted(4, 4, -4, -4), FromColorRef(BinColorOf(item)));
    }
    p->restore();
  }
};

}  // namespace

QFont CBinListBox::BinFont() { return skin::PointFont("Courier New", 9); }

CBinListBox::CBinListBox(QWidget* parent) : CCustomListBox(parent) {
  setItemDelegate(new BinDelegate(this));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The default chooser; a cancelled dialog returns an invalid colour, which becomes nullopt so
  // that EditAt reports nothing.
  m_chooser = [](std::uint32_t initial, QWidget* parent) -> std::optional<std::uint32_t> {
    const QColor c = QColorDialog::getColor(skin::FromColorRef(initial), parent);
    if (!c.isValid()) return std::nullopt;
    return skin::ToColorRef(c);
  };
}

// Keeps the list sorted by stepping past every bin that is larger or equal, so a new bin lands
// after its equals. With 4000, 2000 and an empty bin, another 2000 goes to index 2.
int CBinListBox::AddBin(const std::string& itemText) {
  int index = 0;
  while (index < count() && CompareBinItems(BinText(index), itemText) <= 0) ++index;
  auto* it = new QListWidgetItem;
  it->setData(kTextRole, Q(itemText));
  insertItem(index, it);
  return index;
}

std::string CBinListBox::BinText(int index) const {
  const QListWidgetItem* it = item(index);
  return it ? it->data(kTextRole).toString().toStdString() : std::string();
}

// Compares texts, not values, so "0512" doesn't find 512. An empty text finds the first empty bin;
// -1 means no match.
int CBinListBox::FindCapacity(const std::string& text) const {
  for (int i = 0; i < count(); ++i)
    if (BinCapacityPart(BinText(i)) == text) return i;
  return -1;
}

QRect CBinListBox::LabelRect(int index) const {
  return visualItemRect(item(index)).adjusted(5, 2, -5, 2);
}

// Measures a label with blanks in place of the numbers: precision 0 prints no digit for 0, but the
// width still pads. That makes 4+2+15+2+10 = 33 characters, as in a real label up to row 99, and
// Courier New gives them equal widths. Empty bins paint no swatch but are split at the same place.
int CBinListBox::SwatchLeft(int index) const {
  char zero[64];
  std::snprintf(zero, sizeof zero, "bin %-2.0d%15.15sMB%-10.10s", 0, "", "");
  return LabelRect(index).left() + QFontMetrics(BinFont()).horizontalAdvance(QString::fromLatin1(zero)) + 10;
}

// Places the editor over the end of the capacity column. The head is 4+2+7 = 13 characters and the
// tail 8+2 = 10, so it covers the last eight capacity places and "MB".
QRect CBinListBox::EditorRect(int index) const {
  const QFontMetrics fm(BinFont());
  char head[32], tail[32];
  std::snprintf(head, sizeof head, "bin %-2.0d%7.7s", 0, "!");
  std::snprintf(tail, sizeof tail, "%8.8sMB", "!");
  const QRect label = LabelRect(index);
  const int left = label.left() + fm.horizontalAdvance(QString::fromLatin1(head));
  const int right = left + fm.horizontalAdvance(QString::fromLatin1(tail));
  const QRect row = visualItemRect(item(index));
  // The label's line box, grown by 2 pixels on every side.
  return QRect(QPoint(left, row.top() + 2), QPoint(right - 1, row.bottom())).adjusted(-2, -2, 2, 2);
}

void CBinListBox::EditAt(const QPoint& pos) {
  const int index = currentRow();
  if (index < 0 || !item(index) || !item(index)->isSelected()) return;
  // Remembered for eventFilter, which runs when the editor loses focus and the current row may
  // already be another.
  m_nEditItem = index;
  const std::string text = BinText(index);
  if (pos.x() < SwatchLeft(index)) {
    // Made on first use and then reused. Its parent is the viewport, because the row rectangles
    // are in viewport coordinates.
    if (!m_edit) {
      m_edit = new QLineEdit(viewport());
      m_edit->setProperty("ctrlId", kEditorId);
      m_edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_edit));
      m_edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      m_edit->setFont(font());
      m_edit->installEventFilter(this);
    }
    m_edit->setGeometry(EditorRect(index));
    m_edit->setText(Q(BinCapacityPart(text)));
    m_edit->show();
    m_edit->setFocus();
    m_edit->selectAll();
  } else if (m_chooser) {
    const std::optional<std::uint32_t> color = m_chooser(BinColorOf(text), this);
    if (color) {
      // Queued, so the receiver runs after this mouse event has finished and may change the list
      // freely. The call is dropped if the list is destroyed first.
      QMetaObject::invokeMethod(
          this, [this, c = *color, index] { emit binColorChanged(c, index); }, Qt::QueuedConnection);
    }
  }
}

void CBinListBox::PostCapacity(std::uint32_t capacity, int index) {
  QMetaObject::invokeMethod(
      this, [this, capacity, index] { emit binCapacityChanged(capacity, index); }, Qt::QueuedConnection);
}

bool CBinListBox::eventFilter(QObject* watched, QEvent* event) {
  // Losing the focus is what commits the edit. Hiding the editor first means a further focus-out
  // finds it invisible and posts nothing twice.
  if (watched == m_edit && event->type() == QEvent::FocusOut && m_edit->isVisible()) {
    m_edit->hide();
    std::uint64_t v = 0;
    for (QChar c : m_edit->text()) {
      if (!c.isDigit()) break;
      // Clamped at each digit, so the 64-bit value can't overflow; an empty editor posts 0, the
      // same as the Delete key.
      v = std::min<std::uint64_t>(v * 10 + static_cast<unsigned>(c.digitValue()), 0xFFFFFFFFu);
    }
    PostCapacity(static_cast<std::uint32_t>(v), m_nEditItem);
  }
  return CCustomListBox::eventFilter(watched, event);
}

void CBinListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  CCustomListBox::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) EditAt(event->position().toPoint());
}

void CBinListBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete && currentRow() >= 0 && currentItem() && currentItem()->isSelected())
    PostCapacity(0, currentRow());
  CCustomListBox::keyPressEvent(event);
}
