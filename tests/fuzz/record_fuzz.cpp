// The production record as read back from a drive: the header and the
// compressed engine state (pre-scan result, good-page map, collsets)
// loaded into an entry. Input: a mode byte, then the record. Mode bit 0:
// the bytes after the header are the state before compression, so the
// fuzzer reaches the state's loaders; the target compresses them and sets
// the payload length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/record/MpInfoManager.h"
#include "platform/compress/Compress.h"
#include "tests/fuzz/EngineDrive.h"

namespace {

void PutLe32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CEntry& entry = *fuzzsupport::EngineDrive().entry();
  entry.SetPreScan(NewPreScanLink(entry));
  // A record packed from the drive: its state is a fresh pre-scan result and
  // an all-good page map; the seed keeps it uncompressed (mode 1).
  CMpInfoManager packed(&entry);
  packed.InitHeader();
  if (packed.Pack() != 0) {
    CCompress codec;
    const std::uint8_t* buffer = packed.GetBuffer();
    const int payload = packed.GetLength() - CMpInfoManager::kHeaderBytes;
    const int expanded = codec.Expend(buffer + CMpInfoManager::kHeaderBytes, payload);
    std::vector<std::uint8_t> seed(1 + CMpInfoManager::kHeaderBytes + static_cast<std::size_t>(std::max(expanded, 0)));
    seed[0] = 1;
    std::memcpy(&seed[1], buffer, CMpInfoManager::kHeaderBytes);
    if (expanded > 0) codec.GetResult(&seed[1 + CMpInfoManager::kHeaderBytes]);
    std::vector<std::uint8_t> raw(1, 0);
    raw.insert(raw.end(), buffer, buffer + packed.GetLength());
    if (fuzzsupport::WriteSeed("seed-packed-state", seed) && fuzzsupport::WriteSeed("seed-packed-record", raw))
      std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 22)) return 0;
  std::vector<std::uint8_t> record(data + 1, data + size);
  if ((data[0] & 1) != 0 && record.size() >= static_cast<std::size_t>(CMpInfoManager::kHeaderBytes)) {
    CCompress codec;
    const int state = static_cast<int>(record.size()) - CMpInfoManager::kHeaderBytes;
    const int packed = codec.Compress(record.data() + CMpInfoManager::kHeaderBytes, state);
    if (packed <= 0) return 0;
    record.resize(CMpInfoManager::kHeaderBytes + static_cast<std::size_t>(packed));
    codec.GetResult(record.data() + CMpInfoManager::kHeaderBytes);
    PutLe32(record.data() + CMpInfoManager::kPayloadLengthAt, static_cast<std::uint32_t>(packed));
  }
  // A drive of its own: a load replaces the entry's state.
  fuzzsupport::EngineDrive();
  collsettest::Drive drive(collsettest::Geometry{});
  drive.entry()->SetErrorEx(std::make_shared<CErrorEx>());
  CMpInfoManager manager(drive.entry());
  manager.Unpack(record.data(), static_cast<int>(record.size()));
  manager.GetSchemaVersion();
  return 0;
}
