/*
 * A list view whose model holds nothing but a count, while check and enabled state sit in two
 * parallel vectors of the control. The delegate keeps no state and asks the control for both flags
 * when it paints. Clicks and Space pass through Toggle to SetCheck, and a parsed expression calls
 * SetCheck directly, so the disabled rule holds for both ways in. SetItemCount sizes vectors and
 * model together and has to run before items can be checked.
 */
#include "gui/controls/CheckListCtrl.h"

#include <QAbstractListModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "gui/controls/CustomScrollBar.h"
#include "gui/controls/ValueList.h"
#include "gui/skin/SkinQt.h"

// Virtual items: the model only knows the count.
class CheckListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  void SetCount(int n) {
    // The reset makes the view drop its current index and lay out anew, so no stale row stays
    // current.
    beginResetModel();
    m_count = n;
    endResetModel();
  }
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_count; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::DisplayRole && index.isValid()) return QString::number(index.row());
    return {};
  }

 private:
  int m_count = 0;
};

class CheckListDelegate : public QStyledItemDelegate {
 public:
  explicit CheckListDelegate(CCheckListCtrl* list) : QStyledItemDelegate(list), m_list(list) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // With uniform item sizes one hint serves all rows, so it is measured on the last number: 250
    // items need 18 + 4 + 8 = 30 pixels plus the width of "249". The max keeps an empty list at
    // "0".
    const int digits = option.fontMetrics.horizontalAdvance(QString::number(std::max(0, m_list->GetItemCount() - 1)));
    return QSize(CCheckListCtrl::kItemHeight + 4 + digits + 8, CCheckListCtrl::kItemHeight);
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    using namespace skin;
    const QRect r = option.rect;
    const int h = r.height(), item = index.row();
    p->save();
    p->fillRect(r, FromColorRef(kGround));
    const QRect box(r.left(), r.top(), h, h);
    p->fillRect(box, FromColorRef(m_list->isEnabled() ? kGround : kGroundDisabled));
    const QColor boxColor = FromColorRef(m_list->IsItemEnabled(item) ? g_clrSkin : kTextDisabled);
    FrameRect(*p, box.adjusted(2, 2, -2, -2), boxColor);
    // In an 18-pixel row the frame is 14 pixels square and this fill 8; a nonzero value of either
    // sign shows as checked.
    if (m_list->GetCheck(item)) p->fillRect(box.adjusted(5, 5, -5, -5), boxColor);
    const bool mark = m_list->currentIndex().row() == item;
    const QRect textArea(QPoint(r.left() + h, r.top()), r.bottomRight());
    p->fillRect(textArea, FromColorRef(mark ? g_clrSkinLight : kGround));
    p->setPen(mark ? FromColorRef(g_clrSkinDeep) : QColor(Qt::black));
    p->setFont(m_list->font());
    p->drawText(textArea.adjusted(4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                index.data().toString());
    p->restore();
  }

 private:
  CCheckListCtrl* m_list;
};

CCheckListCtrl::CCheckListCtrl(QWidget* parent) : QListView(parent), m_model(new CheckListModel(this)) {
  setModel(m_model);
  setItemDelegate(new CheckListDelegate(this));
  setViewMode(QListView::ListMode);
  setFlow(QListView::TopToBottom);
  setWrapping(true);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFrameStyle(QFrame::NoFrame);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, skin::FromColorRef(skin::kGround));
  setPalette(pal);
  SkinWindowScrollBars(14, this);
}

void CCheckListCtrl::SetItemCount(int n) {
  n = std::max(0, n);
  // The vectors change before the model resets, because GetItemCount reads m_checks and the
  // delegate's size hint needs the new count for the layout.
  m_checks.assign(static_cast<std::size_t>(n), 0);
  m_enabled.assign(static_cast<std::size_t>(n), 1);
  m_model->SetCount(n);
}

int CCheckListCtrl::SetCheck(int item, int value) {
  if (item < 0 || item >= GetItemCount()) return 0;
  // A disabled item keeps its check; the returned value tells the caller what is stored.
  if (m_enabled[item]) {
    m_checks[item] = value;
    RepaintItem(item);
  }
  return m_checks[item];
}

int CCheckListCtrl::GetCheck(int item) const {
  return item >= 0 && item < GetItemCount() ? m_checks[item] : 0;
}

void CCheckListCtrl::ClearChecks() {
  std::fill(m_checks.begin(), m_checks.end(), 0);
  viewport()->update();
}

void CCheckListCtrl::SetItemEnabled(int item, bool enabled) {
  if (item < 0 || item >= GetItemCount()) return;
  m_enabled[item] = enabled ? 1 : 0;
  RepaintItem(item);
}

bool CCheckListCtrl::IsItemEnabled(int item) const {
  return item >= 0 && item < GetItemCount() && m_enabled[item];
}

void CCheckListCtrl::ParseValueList(std::string_view expression) {
  // The leading :: picks the free function, which the member of the same name hides. Checks are
  // only added; items the expression leaves out keep theirs.
  for (int item : ::ParseValueList(expression, GetItemCount())) SetCheck(item, 1);
}

// Has to match the square the delegate paints at the left of the row, as clicks are tested against
// it.
QRect CCheckListCtrl::CheckBoxRect(int item) const {
  const QRect r = visualRect(m_model->index(item, 0));
  return QRect(r.left(), r.top(), r.height(), r.height());
}

void CCheckListCtrl::RepaintItem(int item) { viewport()->update(visualRect(m_model->index(item, 0))); }

void CCheckListCtrl::Toggle(int item) {
  if (IsItemEnabled(item)) SetCheck(item, GetCheck(item) ? 0 : 1);
}

void CCheckListCtrl::mouseReleaseEvent(QMouseEvent* event) {
  QListView::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  setFocus();
  const QPoint pos = event->position().toPoint();
  const QModelIndex index = indexAt(pos);
  if (index.isValid() && CheckBoxRect(index.row()).contains(pos)) Toggle(index.row());
}

void CCheckListCtrl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) {
    if (currentIndex().isValid()) Toggle(currentIndex().row());
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

void CCheckListCtrl::paintEvent(QPaintEvent* event) {
  if (!isEnabled()) {
    // A disabled list shows a bare ground without its items.
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), skin::FromColorRef(skin::kGroundDisabled));
    return;
  }
  QListView::paintEvent(event);
}
