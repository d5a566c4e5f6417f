// The picture of a widget as a shown window draws it: the widget's window
// is shown (offscreen) and laid out first, since scroll areas size their
// bars only then; a widget taken unshown drew its scroll bar as two arrows.
#pragma once
#include <QImage>

class QWidget;

namespace snapshot {

QImage Picture(QWidget& widget);

}  // namespace snapshot
