/*
 * Gives widget tests one shared application, set up on the first call, plus helpers that send a
 * mouse move and read back painted pixels.
 */
#include "gui/tests/support/QtApp.h"

#include <QMouseEvent>

#include "gui/skin/SkinPalette.h"
#include "gui/skin/SkinQt.h"

namespace guitest {

QApplication& App() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for its whole life, so both must outlive this
    // lambda.
    static int argc = 1;
    static char name[] = "guitest";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    skin::InstallFontSubstitutes();
    BuildSkinPaletteFromBase(kDefaultSkinColor);
    return a;
  }();
  return *app;
}

void MouseMove(QWidget* widget, const QPoint& pos, Qt::MouseButtons buttons) {
  QMouseEvent move(QEvent::MouseMove, QPointF(pos), QPointF(widget->mapToGlobal(pos)), Qt::NoButton, buttons,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &move);
}

// RGB32 has no alpha channel, so pixels compare as opaque colours.
QImage Grab(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }

unsigned PixelRef(const QImage& image, int x, int y) { return skin::ToColorRef(image.pixelColor(x, y)); }

}  // namespace guitest
