// Station self-check: lists the drives of the station.
#include <cstdio>

#include "platform/paths/StationPaths.h"

int main() {
  std::printf("station folder: %s\n", station::AppDirectory().c_str());
  std::printf("no drive access built yet\n");
  return 0;
}
