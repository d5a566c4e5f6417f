// List of numbered items (the text of item i is i), each with a painted
// check box, for choosing blocks: a click on an item's box or Space on the
// current item toggles it, ParseValueList checks the items an expression
// names. Items can be disabled; a disabled item never changes. Indexes
// outside the items are refused (GetCheck gives 0).
#pragma once
#include <QListView>

#include <string_view>
#include <vector>

class CheckListModel;

class CCheckListCtrl : public QListView {
  Q_OBJECT
 public:
  static constexpr int kItemHeight = 18;

  explicit CCheckListCtrl(QWidget* parent = nullptr);

  // n items, all unchecked and enabled.
  void SetItemCount(int n);
  int GetItemCount() const { return static_cast<int>(m_checks.size()); }

  // Stores value for an enabled item; returns the item's check either way
  // (0 for an index outside the items).
  int SetCheck(int item, int value);
  int GetCheck(int item) const;
  void ClearChecks();
  void SetItemEnabled(int item, bool enabled);
  bool IsItemEnabled(int item) const;

  void ParseValueList(std::string_view expression);

  // The item's check-box square in viewport coordinates.
  QRect CheckBoxRect(int item) const;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  friend class CheckListDelegate;
  void Toggle(int item);
  void RepaintItem(int item);

  CheckListModel* m_model;
  std::vector<int> m_checks;
  std::vector<int> m_enabled;
};
