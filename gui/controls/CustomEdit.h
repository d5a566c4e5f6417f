// Skinned one-line edit (flat ground, one-pixel frame in the skin colour,
// text in the middle line) and the multi-line script edit (Tab inserts four
// spaces, Shift+Tab does nothing).
#pragma once
#include <QLineEdit>
#include <QPlainTextEdit>

class CCustomEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CCustomEdit(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CScriptEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit CScriptEdit(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// The skinned grounds of an edit: 0xF0F0F0, 0xE1E1E1 when disabled, black
// text.
void ApplyEditGrounds(QWidget* edit);
