/*
 * Styles a list once at construction; the palette is read after ApplyEditGrounds, so its grounds
 * survive the change of WindowText, the frame's colour.
 */
#include "gui/controls/CustomListBox.h"

#include "gui/controls/CustomEdit.h"
#include "gui/controls/CustomScrollBar.h"
#include "gui/skin/SkinQt.h"

CCustomListBox::CCustomListBox(QWidget* parent) : QListWidget(parent) {
  setFrameStyle(QFrame::Box | QFrame::Plain);
  setLineWidth(1);
  ApplyEditGrounds(this);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, skin::FromColorRef(g_clrSkin));
  setPalette(pal);
  SkinWindowScrollBars(16, this);
}
