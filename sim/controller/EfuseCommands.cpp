// The controller's one-time-programmable e-fuse record.
#include <algorithm>

#include "sim/controller/Handlers.h"

namespace sim {

// B0 (64 bytes out): the first 16 bytes are ORed into the e-fuse bits; a
// bit once set stays set.
void HandleEfuseWrite(CommandCall& call) {
  if (call.data == nullptr || call.length == 0) {
    call.InvalidField();
    return;
  }
  const std::size_t n = std::min<std::size_t>(call.length, call.drive.efuse.size());
  for (std::size_t i = 0; i < n; ++i) call.drive.efuse[i] |= call.data[i];
  call.transferred = call.length;
}

}  // namespace sim
