// The one QApplication of a test program, created at first use on the
// offscreen platform (unless the environment names another), with the
// program's fonts and the default skin palette.
#pragma once
#include <QApplication>
#include <QImage>
#include <QWidget>

namespace guitest {

QApplication& App();

// A first base or member of fixtures that hold widgets, so the application
// exists before them.
struct UsesApp {
  UsesApp() { App(); }
};

// Sends a mouse move straight to the widget (the offscreen platform moves
// no real pointer), with the buttons held.
void MouseMove(QWidget* widget, const QPoint& pos, Qt::MouseButtons buttons = Qt::NoButton);

// The widget's picture as the screen would show it.
QImage Grab(QWidget& widget);

// 0x00BBGGRR of a pixel, for comparing with the palette's values.
unsigned PixelRef(const QImage& image, int x, int y);

}  // namespace guitest
