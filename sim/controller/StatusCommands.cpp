#include "sim/controller/Handlers.h"

namespace sim {

// A0 (p1 at 1-2, p2 at 3-4): p2 = 2 reads the 1,024-byte identity, p2 = 64
// the 64-byte status, whose word at byte 16 is renewed at every read.
void HandleStatusRead(CommandCall& call) {
  const std::uint32_t what = call.Be(3, 2);
  if (what == 2) {
    call.Reply(call.drive.identity.data(), call.drive.identity.size());
  } else if (what == 64) {
    call.drive.NextSeedWord();
    call.Reply(call.drive.status.data(), call.drive.status.size());
  } else {
    call.InvalidField();
  }
}

}  // namespace sim
