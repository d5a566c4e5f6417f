// What the station file says of a drive's NAND: its geometry (which must
// match the flash file's section for the drive's flash id), its defects and
// error sources, and its device times. The simulator reads these keys itself
// and never the engine's records. Keys of a [drive] section:
//
//   geometry   banks= blocks=<per bank> planes=<per bank> contiguous=<0|1>
//              pages=<per block> pagebytes= sectors=<per page> shapes=
//              cells=<bits per cell>
//   blocks     factorybad=<blocks> grownbad=<blocks> (badblocks= erase fails)
//              factorycolumn=<byte> factorypages=<pages> (where marks sit)
//   planes     wpplanes=<global planes> stuckeraseplane=<global plane>
//   chips      alias=<chip>:<block-address mask>,...
//   columns    stuckcolumns=<plane>:<bit>:<0|1>,... (page-relative bits)
//              flakycolumns=<plane>:<bit>:<percent>,...
//              knowncolumns=<byte columns> (the controller's own list, B7)
//   errors     weakpages=<pages> weaksectors=<sectors> weakbits=<n>
//              flips=<mean bits a page, per page kind (page % cells)>
//              slcfactor=<percent of the errors an SLC/A-mode read keeps>
//   retry      retryopt=<die>:<hex optimum of every register byte> (one key
//              a die; keys starting with "retryopt") retrydead=<byte indexes>
//   OTP        otp=<chip>:<hex row>:<hex bytes> (keys starting with "otp");
//              otpcopies=<chip>:<hex row>:<type>:<damaged copies>:<hex value>
//              builds the page in the type's record layout (OtpLayout.h)
//   masks      maskblock=<0|1> (the controller reads the 256-byte mask block)
//   code       codecheck=<0|1> (NAND commands refused without their code; 1)
//   time       tread= tprog= terase= tcmd= (microseconds) usbrate=<bytes/s>
//
// Lists are separated by ','. Numbers are decimal unless written 0x...
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct ColumnFault {
  int plane = 0;
  int bit = 0;      // page-relative bit column
  int value = 0;    // stuck value (0 or 1); -1 flaky
  int percent = 0;  // flaky: reads that flip it
};

struct RetryOptimum {
  int die = 0;
  std::vector<std::uint8_t> bytes;
};

struct OtpImage {
  int chip = 0;
  std::uint32_t row = 0;
  std::vector<std::uint8_t> bytes;
};

struct NandConfig {
  int banks = 1;
  int blocksPerBank = 64;
  int planes = 2;
  bool contiguous = false;
  int pages = 64;
  int pageBytes = 8640;
  int sectors = 16;
  int shapes = 1;
  int cells = 2;

  std::vector<std::uint32_t> factoryBad;
  std::vector<std::uint32_t> grownBad;
  int factoryColumn = 0;
  std::vector<int> factoryPages{0};
  std::vector<int> wpPlanes;
  int stuckErasePlane = -1;
  std::vector<std::pair<int, std::uint32_t>> aliases;
  std::vector<ColumnFault> columns;
  std::vector<int> knownColumns;
  std::vector<int> weakPages;
  std::vector<int> weakSectors;
  int weakBits = 40;
  std::vector<int> flips{0};
  int slcFactorPercent = 50;
  std::vector<RetryOptimum> retry;
  std::vector<int> retryDead;
  std::vector<OtpImage> otp;
  bool maskBlock = false;
  bool codeCheck = true;

  // Device times; -1 takes the default of the cell kind.
  int readUs = -1, programUs = -1, eraseUs = -1, commandUs = -1;
  long long usbRate = -1;
};

enum class NandKey { Parsed, Unknown, Bad };

// Parses one key of a [drive] section into `config`. Unknown for keys that
// are not NAND keys; Bad with a reason for a NAND key with a wrong value.
NandKey ParseNandKey(const std::string& key, const std::string& value, NandConfig* config, std::string* why);

}  // namespace sim
