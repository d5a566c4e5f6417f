#include "sim/Drive.h"

#include <algorithm>
#include <cstring>

namespace sim {

bool RamSpace::Write(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  if (address > kLimit || size > kLimit - address) return false;
  if (m_bytes.size() < address + size) m_bytes.resize(address + size, 0);
  std::memcpy(m_bytes.data() + address, data, size);
  return true;
}

void RamSpace::Read(std::uint32_t address, std::uint8_t* out, std::size_t size) const {
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t at = static_cast<std::size_t>(address) + i;
    out[i] = at < m_bytes.size() ? m_bytes[at] : 0;
  }
}

std::uint8_t RamSpace::At(std::uint32_t address) const {
  return address < m_bytes.size() ? m_bytes[address] : 0;
}

std::uint32_t SimDrive::NextRandom() {
  // xorshift32; never 0.
  std::uint32_t x = rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  rng = x;
  return x;
}

std::uint16_t SimDrive::NextSeedWord() {
  // A new word every read: a download sent with a stale seed must be refused.
  const std::uint16_t last = seedWord;
  do seedWord = static_cast<std::uint16_t>(NextRandom() >> 8);
  while (seedWord == last);
  status[16] = static_cast<std::uint8_t>(seedWord);
  status[17] = static_cast<std::uint8_t>(seedWord >> 8);
  return seedWord;
}

void SimDrive::Reset(const DriveConfig& cfg, std::uint32_t seed) {
  config = cfg;
  present = true;
  rng = seed != 0 ? seed : 0x9E3779B9u;
  for (int i = 0; i < 4; ++i) NextRandom();

  identity.fill(0);
  std::memcpy(identity.data(), cfg.controller.data(), std::min<std::size_t>(cfg.controller.size(), 10));
  // Below the controller text: the USB identity as the firmware would keep it.
  std::memcpy(identity.data() + 16, cfg.vendor.data(), std::min<std::size_t>(cfg.vendor.size(), 8));
  std::memcpy(identity.data() + 24, cfg.product.data(), std::min<std::size_t>(cfg.product.size(), 16));

  status.fill(0);
  NextSeedWord();

  // Chip information: a state byte per chip enable (1 answers), the map and
  // the count of answering enables, then 16 id bytes per enable; an enable
  // without a chip reads as an idle bus (FF).
  chipInfo.fill(0);
  const unsigned map = cfg.chipMap >= 0 ? static_cast<unsigned>(cfg.chipMap) & 0xFF
                                        : (1u << std::clamp(cfg.chips, 1, 8)) - 1;
  for (int ce = 0; ce < 8; ++ce) {
    std::uint8_t* id = chipInfo.data() + 16 + 16 * ce;
    if (((map >> ce) & 1) == 0) {
      std::memset(id, 0xFF, 16);
      continue;
    }
    chipInfo[ce] = 1;
    if (!cfg.flashId.empty()) std::memcpy(id, cfg.flashId.data(), std::min<std::size_t>(cfg.flashId.size(), 16));
  }
  chipInfo[8] = static_cast<std::uint8_t>(map);
  chipInfo[9] = static_cast<std::uint8_t>(__builtin_popcount(map));
  chipInfo[144] = cfg.bootTable ? 1 : 0;

  deviceInfo.fill(0);
  efuse.fill(0);
  if (cfg.variantKind) deviceInfo[0] |= 0x20;
  controllerStatus.fill(0);
  controllerStatus[0] = static_cast<std::uint8_t>(cfg.bootStatus);

  ram.clear();
  luns.clear();
  for (const LunConfig& l : cfg.luns) {
    SimLun lun;
    lun.config = l;
    luns.push_back(std::move(lun));
  }
  faults.clear();
  for (const FaultRule& r : cfg.faults) faults.push_back(FaultState{r, 0, 0});
  sense = Sense{};
  dismounts = 0;
  loadedCode.clear();
  loadedCodeFamily.clear();
  nandParams.fill(0);
  nandParamsApplied = false;
  eraseCounts.clear();
  // The array spans every enable up to the highest one that answers.
  const int chips = map != 0 ? 32 - __builtin_clz(map) : 1;
  nandArray.Reset(cfg.nand, chips, seed ^ 0x5EED5EEDu, cfg.badBlocks);
  timing = DeviceTiming::ForCells(cfg.nand.cells);
  if (cfg.nand.readUs >= 0) timing.readNs = static_cast<std::uint32_t>(cfg.nand.readUs) * 1000u;
  if (cfg.nand.programUs >= 0) timing.programNs = static_cast<std::uint32_t>(cfg.nand.programUs) * 1000u;
  if (cfg.nand.eraseUs >= 0) timing.eraseNs = static_cast<std::uint32_t>(cfg.nand.eraseUs) * 1000u;
  if (cfg.nand.commandUs >= 0) timing.commandNs = static_cast<std::uint32_t>(cfg.nand.commandUs) * 1000u;
  if (cfg.nand.usbRate > 0) timing.usbBytesPerSecond = static_cast<std::uint32_t>(cfg.nand.usbRate);
  deviceTimeNs = 0;
  log.clear();
  ramWrites.clear();
}

void SimDrive::Log(std::string line) {
  if (log.size() >= kLogLimit) log.erase(log.begin());
  log.push_back(std::move(line));
}

}  // namespace sim
