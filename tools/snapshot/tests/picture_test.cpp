#include <gtest/gtest.h>

#include <QScrollBar>

#include "gui/controls/CustomListBox.h"
#include "gui/skin/SkinPalette.h"
#include "gui/skin/SkinQt.h"
#include "gui/tests/support/QtApp.h"
#include "tools/snapshot/Picture.h"

TEST(SnapshotPicture, ListIsLaidOutBeforeItsPicture) {
  guitest::App();
  CCustomListBox list;
  list.resize(200, 120);
  for (int i = 0; i < 12; ++i) list.addItem(QString("Item %1").arg(i));
  const QImage img = snapshot::Picture(list);
  // The bar has a thumb under its top arrow and a pale track below it.
  const int barX = list.width() - 1 - 8;
  EXPECT_EQ(skin::ToColorRef(img.pixelColor(barX, 16 + 10)), g_clrSkinLight);
  EXPECT_EQ(skin::ToColorRef(img.pixelColor(barX, list.height() - 16 - 4)), g_clrSkinPale);
  EXPECT_FALSE(list.isVisible());  // left as it was
}
