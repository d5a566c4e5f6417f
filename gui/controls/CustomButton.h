// Skinned push button: flat ground, one-pixel frames in the skin colours,
// fills for hover/focus, pressed and disabled. Enter or Return while it has
// the focus clicks it; it never takes a dialog's default-button role.
#pragma once
#include <QPushButton>

class CCustomButton : public QPushButton {
  Q_OBJECT
 public:
  explicit CCustomButton(QWidget* parent = nullptr);
  explicit CCustomButton(const QString& text, QWidget* parent = nullptr);

  // Framed look: the window's font and a single frame in the skin colour.
  void SetFramed(bool framed);
  bool IsFramed() const { return m_bFramed; }
  bool IsHover() const { return m_bHover; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool m_bHover = false;
  bool m_bFramed = false;
};
