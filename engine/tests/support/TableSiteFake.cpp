#include "engine/tests/support/TableSiteFake.h"

namespace tabletest {

std::vector<Record> ParseImage(const uint8_t* image, int length) {
  std::vector<Record> records;
  for (int at = 0; at + 512 <= length; at += 512) {
    const uint8_t* r = image + at;
    Record record;
    record.slotOffset = (r[0] << 8) | r[1];
    record.lengthWord = (r[2] << 8) | r[3];
    record.slotIndex = r[4];
    record.link = (uint32_t{r[8]} << 24) | (uint32_t{r[9]} << 16) | (uint32_t{r[10]} << 8) | r[11];
    const int n = record.lengthWord & 0x3FFF;
    record.data.assign(r + 20, r + 20 + n);
    record.extra.assign(r + 12, r + 20);
    record.tailZero = true;
    for (int i = 20 + n; i < 512; ++i) record.tailZero = record.tailZero && r[i] == 0;
    records.push_back(record);
  }
  return records;
}

}  // namespace tabletest
