#include "tools/snapshot/Picture.h"

#include <QCoreApplication>
#include <QWidget>

namespace snapshot {

QImage Picture(QWidget& widget) {
  QWidget* window = widget.window();
  const bool shown = window->isVisible();
  if (!shown) window->show();
  // Layout requests and the scroll areas' bar updates are posted events.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  QImage image = widget.grab().toImage();
  if (!shown) window->hide();
  return image;
}

}  // namespace snapshot
