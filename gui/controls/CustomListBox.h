// Skinned list box: the flat ground, a one-pixel frame in the skin colour,
// black text and painted scroll bars; items are drawn by the list itself or
// by a subclass.
#pragma once
#include <QListWidget>

class CCustomListBox : public QListWidget {
  Q_OBJECT
 public:
  explicit CCustomListBox(QWidget* parent = nullptr);
};
