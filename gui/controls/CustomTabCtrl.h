// Skinned tab bar: pale tabs with skin-coloured text, the selected one in
// the skin colour, a skin line under the row. The owner can refuse a change
// of tab before it happens (a page that does not validate keeps its tab):
// clicks, arrow keys and the wheel ask first; setCurrentIndex does not.
#pragma once
#include <QTabBar>

#include <functional>

class CCustomTabCtrl : public QTabBar {
  Q_OBJECT
 public:
  static constexpr int kTabHeight = 22;

  // Called before the selection changes from one tab to another; false
  // keeps the current tab.
  using ChangingHandler = std::function<bool(int from, int to)>;

  explicit CCustomTabCtrl(QWidget* parent = nullptr);
  void SetChangingHandler(ChangingHandler handler) { m_changing = std::move(handler); }

  // Asks the handler, then selects to; true when the selection changed.
  bool RequestCurrentIndex(int to);
  // Height of the tab row.
  int HeaderHeight() const;

 protected:
  QSize tabSizeHint(int index) const override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool Allowed(int to) const;

  ChangingHandler m_changing;
};
