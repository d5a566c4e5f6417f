// The steps of a production run that come from the layers that plan and
// format the drive: the full block scan, the data package (processing, the
// system tables, dropping failed blocks, its grade and its collsets), the
// scan-buffer rebuild of a re-production, the disks and the read/write check.
// The run calls them through this table; an empty member means the layer is
// not in this build, and the run fails at that step with the step's own
// error code and an error entry that says so. Tests put fakes in.
#pragma once
#include <functional>

class CCollsetManager;
class CEntry;

struct RunSteps {
  // The full block scan into the entry's scan buffers; 0 or negative.
  std::function<int(CEntry&)> scanWithMode;
  // Makes the entry's data package and processes the scan buffers with the
  // result kind; 0 done, negative failed (the entry then holds no package).
  std::function<int(CEntry&, int resultKind)> processPackage;
  // Writes the system tables: positive written, 0 try again, negative failed.
  std::function<int(CEntry&)> writeSystemTables;
  // Drops the blocks that failed; positive while collsets remain.
  std::function<int(CEntry&)> dropFailedBlocks;
  // Capacity grade of the entry's package (0 best), 255 without one.
  std::function<int(CEntry&)> packageCapacityBin;
  // The package's collsets; null without a package.
  std::function<CCollsetManager*(CEntry&)> collsetManager;
  // Rebuilds the scan buffer from the production record; 0 done.
  std::function<int(CEntry&)> rebuildScanBuffer;
  // Formats every disk; negative failed (warnings go on the error object).
  std::function<int(CEntry&)> formatDisks;
  // Starts the read/write check after a pass; its result is not used.
  std::function<int(CEntry&)> runH2TestAfterMp;
  // Switches the pre-scan result to SLC use; 0 done.
  std::function<int(CEntry&, int slc)> setSlcMode;
};

// The process-wide table; filled once when the engine starts, before any run.
RunSteps& GetRunSteps();

struct EntryLayerBuilders;
// Fills the builders the run needs of the flash and table layers (the
// pre-scan result, the seed count of the RAM budget) and the run steps
// whose layers are in this build. Called once when the engine starts.
void InstallRunLayers(EntryLayerBuilders& builders, RunSteps& steps);
