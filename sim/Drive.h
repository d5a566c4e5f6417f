// One simulated drive: a USB-to-NAND controller with its identity, status,
// RAM spaces and chip information, and the logical units it presents.
// Command handlers (sim/controller/) read and change this state; the station
// runs one command of a drive at a time (the drive's lock), so handlers need
// no lock of their own.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/DeviceClock.h"
#include "sim/DiskModel.h"
#include "sim/Faults.h"
#include "sim/nand/NandArray.h"
#include "sim/nand/NandConfig.h"

namespace sim {

enum class LunType { Disk, CdRom, Floppy };

struct LunConfig {
  LunType type = LunType::Disk;
  std::uint32_t sectors = 0;  // capacity in 512-byte sectors
};

// What the station file says of one drive.
struct DriveConfig {
  std::string name;                   // the station file's section name
  std::string usbName;                // USB device name, e.g. "1-1.2"
  std::string controller = "chipX 2014";  // first 10 bytes of the identity
  int bootStatus = 0;                 // byte 0 of the B2 controller status
  std::string vendor = "Tandrel";
  std::string product = "Flash Disk";
  std::string revision = "1.00";
  std::string serial;                 // empty: the drive reports none
  std::string speed = "480";
  std::uint16_t vendorId = 0x3A7E;
  std::uint16_t productId = 0x1000;
  std::vector<std::uint8_t> flashId;  // raw flash-id bytes of every chip (at most 16)
  int chips = 1;                      // 1 to 8 chip enables
  int chipMap = -1;                   // chip-enable map; -1: the first `chips` enables
  bool variantKind = false;           // AB byte 0 bit 0x20: the variant build's controller kind
  bool bootTable = false;             // the flash holds a boot table (A1 byte 144)
  bool plainDisks = false;            // disks in sparse files, not from the flash (DiskModel.h)
  std::vector<std::uint32_t> badBlocks;  // blocks whose erase fails
  NandConfig nand;                       // the NAND behind the controller (sim/nand/NandConfig.h)
  std::vector<LunConfig> luns;
  std::vector<FaultRule> faults;
};

// A controller memory space: addressable bytes that grow as they are written.
class RamSpace {
 public:
  static constexpr std::size_t kLimit = 16u << 20;
  // False (nothing written) when the range would pass kLimit.
  bool Write(std::uint32_t address, const std::uint8_t* data, std::size_t size);
  // Bytes never written read as 0.
  void Read(std::uint32_t address, std::uint8_t* out, std::size_t size) const;
  std::uint8_t At(std::uint32_t address) const;
  std::size_t Size() const { return m_bytes.size(); }

 private:
  std::vector<std::uint8_t> m_bytes;
};

struct SimLun {
  LunConfig config;
  bool ready = true;
  std::map<std::uint32_t, std::array<std::uint8_t, 512>> sectors;  // written sectors only
};

struct Sense {
  std::uint8_t key = 0, asc = 0, ascq = 0;
};

struct FaultState {
  FaultRule rule;
  int seen = 0;  // matching commands so far
  int hits = 0;  // commands the fault was applied to
};

struct SimDrive {
  DriveConfig config;
  bool present = true;

  std::array<std::uint8_t, 1024> identity{};
  std::array<std::uint8_t, 64> status{};          // bytes 16-17 renewed at every status read
  std::uint16_t seedWord = 0;                      // the status word handed out last
  std::array<std::uint8_t, 2048> chipInfo{};      // A1 reply
  std::array<std::uint8_t, 64> deviceInfo{};      // AB reply (device information)
  std::array<std::uint8_t, 16> efuse{};           // one-time bits: B0 sets, nothing clears
  std::array<std::uint8_t, 512> controllerStatus{};  // B2 reply
  std::map<int, RamSpace> ram;                     // memory space number -> bytes
  std::vector<SimLun> luns;
  DiskModel disks;                                 // the disks after a LUN change (DiskModel.h)
  std::vector<FaultState> faults;
  Sense sense;                                     // of the last command that failed
  int dismounts = 0;
  std::array<std::uint8_t, 512> loginArea{};       // AC sector 0xFFFFFFFF

  // What the engine's downloads left in the controller (DownloadCommands.cpp).
  std::string loadedCode;                          // kind named by the code's tag; "untagged"; empty: none
  std::string loadedCodeFamily;
  std::array<std::uint8_t, 64> nandParams{};      // applied by A9
  bool nandParamsApplied = false;
  std::map<std::uint32_t, int> eraseCounts;        // block -> successful erases

  NandArray nandArray;
  DeviceTiming timing;
  std::uint64_t deviceTimeNs = 0;                  // virtual clock: device time of every command so far
  std::uint64_t overheadNs = 0;                    // its command phases and USB transfers
  std::uint64_t serialArrayNs = 0;                 // its NAND work done one operation after another
  // What the controller noticed (reply sizes that do not match, overlapping
  // RAM writes, refused scans), oldest first, at most kLogLimit lines.
  static constexpr std::size_t kLogLimit = 256;
  std::vector<std::string> log;
  void Log(std::string line);
  // RAM ranges written since the last code download: (space << 24 | address, length).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ramWrites;

  // Controller type by identity text and boot-code status (0 to 4, -1 none).
  int ControllerType() const;
  // The no-medium flag (space 0, 0x335C) is set: the disk reports not ready.
  bool NoMediumReported() const;

  // Deterministic generator of this drive (seeded by the station).
  std::uint32_t rng = 1;
  std::uint32_t NextRandom();
  // Renews the status word (bytes 16-17, little-endian) and returns it.
  std::uint16_t NextSeedWord();

  // Builds identity, status, chip information and units from the config.
  void Reset(const DriveConfig& cfg, std::uint32_t seed);
};

}  // namespace sim
