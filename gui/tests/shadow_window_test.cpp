#include <gtest/gtest.h>

#include "gui/tests/support/QtApp.h"
#include "gui/windows/WndShadow.h"

namespace {
// A frameless window at (100, 100), 200 x 150, with the dialogs' shadow
// (spread 3, no offset), not yet shown.
struct Shadowed : guitest::UsesApp {
  QWidget parent{nullptr, Qt::FramelessWindowHint};
  CWndShadow shadow;
  Shadowed() {
    parent.setGeometry(100, 100, 200, 150);
    shadow.SetSpread(3);
    shadow.SetOffset(0, 0);
    shadow.Create(&parent);
  }
};
}  // namespace

TEST(ShadowWindow, FollowsShowMinimiseAndRestore) {
  Shadowed f;
  QWidget& parent = f.parent;
  CWndShadow& shadow = f.shadow;
  EXPECT_EQ(shadow.State(), unsigned(CWndShadow::kEnabled));
  EXPECT_FALSE(shadow.ShadowWindow()->isVisible());

  parent.show();
  EXPECT_EQ(shadow.State(), unsigned(CWndShadow::kEnabled | CWndShadow::kVisible | CWndShadow::kParentVisible));
  QWidget* win = shadow.ShadowWindow();
  EXPECT_TRUE(win->isVisible());
  EXPECT_EQ(win->geometry(), QRect(97, 97, 206, 156));
  // Click-through, never focused.
  EXPECT_TRUE(win->windowFlags() & Qt::WindowTransparentForInput);

  parent.move(300, 50);
  EXPECT_EQ(win->pos(), QPoint(297, 47));

  // Growing waits for the next paint; shrinking rebuilds at once.
  parent.resize(260, 150);
  EXPECT_TRUE(shadow.PendingUpdate());
  EXPECT_EQ(win->size(), QSize(206, 156));
  parent.grab();  // a paint of the parent
  EXPECT_FALSE(shadow.PendingUpdate());
  EXPECT_EQ(win->size(), QSize(266, 156));
  parent.resize(100, 100);
  EXPECT_EQ(win->size(), QSize(106, 106));

  parent.showMinimized();
  EXPECT_FALSE(shadow.State() & CWndShadow::kVisible);
  EXPECT_FALSE(win->isVisible());
  parent.showNormal();
  EXPECT_TRUE(shadow.State() & CWndShadow::kVisible);
  EXPECT_TRUE(win->isVisible());

  parent.hide();
  EXPECT_EQ(shadow.State(), unsigned(CWndShadow::kEnabled));
  EXPECT_FALSE(win->isVisible());
}

TEST(ShadowWindow, WithoutACompositorTheShadowIsSoftNotABlackBand) {
  guitest::App();
  auto shadowAt = [](bool compositor) {
    CWndShadow::SetCompositorQuery([compositor] { return compositor; });
    Shadowed f;
    f.parent.show();
    return f.shadow.ShadowWindow()->grab().toImage();
  };
  // The band from its outer pixel (0) to the one next to the window (2).
  const QImage composited = shadowAt(true), plain = shadowAt(false);
  CWndShadow::SetCompositorQuery(nullptr);
  EXPECT_LT(composited.pixelColor(0, 75).alpha(), 255);  // the desktop blends it
  for (int x = 0; x < 3; ++x) {
    const QColor c = plain.pixelColor(x, 75);
    // A plain X server drops alpha: every pixel must stand as it is, and
    // light, darkening towards the window.
    EXPECT_EQ(c.alpha(), 255) << x;
    EXPECT_GT(c.lightness(), 100) << x;
  }
  EXPECT_GT(plain.pixelColor(0, 75).lightness(), plain.pixelColor(2, 75).lightness());
}
