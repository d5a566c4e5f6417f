// The program's images by resource id, drawn for this project at first use
// and kept for the life of the process (UI thread only, no lock):
//   131 close, 132 minimise, 145 maximise, 165 restore: strips of 128 x 20
//       with four frames of 32 x 20 (normal, hover, pressed, a disabled look);
//   170 caption decoration, 795 x 73;
//   143 round gauge picture, 178 x 178.
#pragma once
#include <QImage>

namespace skin {

enum PngId : unsigned {
  kPngClose = 131,
  kPngMinimize = 132,
  kPngGauge = 143,
  kPngMaximize = 145,
  kPngRestore = 165,
  kPngCaption = 170,
};

// The image of id, or null for an id the program has no image for.
const QImage* GetPngImage(unsigned id);

}  // namespace skin
