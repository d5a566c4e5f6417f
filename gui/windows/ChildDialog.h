// Pages that live inside other windows. A CChildDialog has the program's
// flat ground, hands Enter and Escape to the window around it (clicking that
// window's OK or Cancel button, nothing when it has none) and gives its
// subclasses LoadSettings and SaveSettings. A CFrameDialog is a child page
// that hosts a taller page and scrolls it with a vertical bar on its right
// edge, 20 pixels per line and the bar's page per page.
#pragma once
#include <QWidget>

#include "gui/controls/ScrollGeometry.h"
#include "gui/layout/DialogTable.h"

class CCustomScrollBar;

class CChildDialog : public QWidget {
  Q_OBJECT
 public:
  explicit CChildDialog(QWidget* parent = nullptr);
  // A page built from a template's controls.
  CChildDialog(const layout::DialogTemplate& tpl, QWidget* parent);

  // Copies the record into the controls (nothing here).
  virtual void LoadSettings() {}
  // Checks the controls and writes the record; false keeps the operator on
  // the page (true here).
  virtual bool SaveSettings() { return true; }

  virtual void OnCommand(int id);
  virtual void OnOK();
  virtual void OnCancel();

 signals:
  void command(int id);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void PressParentButton(int id);
};

class CFrameDialog : public CChildDialog {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 155;
  static constexpr int kScrollBarId = 1051;
  static constexpr int kLineStep = 20;
  static constexpr int kPageInset = 15;

  explicit CFrameDialog(QWidget* parent = nullptr);

  CCustomScrollBar* ScrollBar() const { return m_scrollBar; }
  // The bar's state in Windows terms (the maximum includes the page).
  void SetScrollInfo(const scrollbar::ScrollInfo& info);
  scrollbar::ScrollInfo GetScrollInfo() const;
  // The hosted page: the first child that is not the bar.
  QWidget* Page() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Scrolled(int position);

  CCustomScrollBar* m_scrollBar;
};
