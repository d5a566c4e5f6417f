// The read-back of tables from a produced drive: the controller's AA
// replies come from the input. Each reply takes, in order, an ECC status
// byte, a 2-byte valid length, a 4-byte link (both big-endian, as on the
// wire), a 2-byte count n and n data bytes for the start of the page; the
// rest of the page reads as zeros. When the input is used up the command
// fails.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/entry/Entry.h"
#include "engine/record/TableReader.h"
#include "platform/faultbook/ErrorEx.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

CTableReader::PageSource Replies(fuzzsupport::Bytes* in) {
  return [in](uint8_t, uint32_t, uint8_t* reply) {
    if (in->Empty()) return 0;
    reply[CTableReader::kEccStatusAt] = in->U8();
    reply[CTableReader::kValidLengthAt] = in->U8();
    reply[CTableReader::kValidLengthAt + 1] = in->U8();
    for (int i = 0; i < 4; ++i) reply[CTableReader::kLinkAt + i] = in->U8();
    const std::string data = in->Take(std::min<std::size_t>(in->U16(), CTableReader::kDataBytes));
    std::memcpy(reply, data.data(), data.size());
    return 1;
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::Folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CEntry entry{nullptr, nullptr};
  entry.SetErrorEx(std::make_shared<CErrorEx>());
  entry.SetPortIndex(1);
  {
    fuzzsupport::Bytes in(data, size);
    CTableReader reader(&entry, Replies(&in));
    if (reader.ReadMpInfo() != 0) {
      std::vector<uint8_t> record;
      reader.GetData(record);
    }
  }
  fuzzsupport::Bytes in(data, size);
  CTableReader reader(&entry, Replies(&in));
  reader.ReadRealCapacity();
  return 0;
}
