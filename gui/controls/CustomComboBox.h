// Skinned drop-down list: flat face with a painted drop button, and a
// drop-down list of 18-pixel rows with painted scroll bars as wide as the
// button, placed under the combo and widened for its longest item; a face
// text too long for the face ends in an ellipsis. Optionally sorted (case-insensitive, as
// the items are added), with one integer of item data per item.
#pragma once
#include <QComboBox>
#include <QtGlobal>

class CCustomComboBox : public QComboBox {
  Q_OBJECT
 public:
  static constexpr int kItemHeight = 18;
  static constexpr int kButtonWidth = 17;
  static constexpr int kMaxVisible = 30;

  explicit CCustomComboBox(QWidget* parent = nullptr);

  void SetSorted(bool sorted) { m_bSorted = sorted; }
  // The face shows runs of spaces as two (lists that pad items into columns
  // need no columns on the face).
  void SetCompactFace(bool compact) { m_bCompactFace = compact; }
  bool IsSorted() const { return m_bSorted; }
  // Adds an item: at its sorted place when sorted, else at the end; returns
  // its index.
  int AddString(const QString& text);
  // Item data; -1 for an index that has no item.
  bool SetItemData(int index, qint64 data);
  qint64 GetItemData(int index) const;

  // The drop button (as tall as the combo) and the text area.
  QRect DropButtonRect() const;
  QRect ItemRect() const;
  // The text the face shows for the selected item.
  QString FaceText() const;
  bool IsDropped() const { return m_bDropped; }
  bool IsHover() const { return m_bHover; }

  // The width the open list needs for its longest item.
  int DroppedWidth() const;

  void showPopup() override;
  void hidePopup() override;

 signals:
  // The list is about to drop down.
  void aboutToDropDown(CCustomComboBox* combo);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool m_bSorted = false;
  bool m_bCompactFace = false;
  bool m_bHover = false;
  bool m_bDropped = false;
};
