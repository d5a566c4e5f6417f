// The standard commands of a unit that shows one of the drive's disks
// (sim/DiskModel.h); other units answer through ScsiCommands.cpp.
#include "sim/DiskModel.h"
#include "sim/controller/Handlers.h"

namespace sim {

void HandleDiskTestUnitReady(CommandCall& call) {
  if (!HandleDiskCommand(call)) HandleTestUnitReady(call);
}
void HandleDiskReadCapacity(CommandCall& call) {
  if (!HandleDiskCommand(call)) HandleReadCapacity(call);
}
void HandleDiskRead10(CommandCall& call) {
  if (!HandleDiskCommand(call)) HandleRead10(call);
}
void HandleDiskWrite10(CommandCall& call) {
  if (!HandleDiskCommand(call)) HandleWrite10(call);
}
// Nothing is cached: every write is on the disk when it completes.
void HandleSynchronizeCache(CommandCall& call) { HandleDiskCommand(call); }

}  // namespace sim
