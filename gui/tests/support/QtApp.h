// The one QApplication of a test program, created at first use on the
// offscreen platform (unless the environment names another), with the
// program's fonts and the default skin palette.
#pragma once
#include <QApplication>
#include <QImage>
#include <QWidget>

namespace guitest {

QApplication& App();

// The widget's picture as the screen would show it.
QImage Grab(QWidget& widget);

// 0x00BBGGRR of a pixel, for comparing with the palette's values.
unsigned PixelRef(const QImage& image, int x, int y);

}  // namespace guitest
