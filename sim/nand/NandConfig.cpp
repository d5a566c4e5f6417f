/*
 * Turns the text of one NAND setting into fields of a NandConfig, checking its form and range on
 * the way. ParseNandKey looks in the table of plain integer keys first, then handles flags, lists
 * and records, which it cuts up with Split and reads with Number and Hex. Calls build on the same
 * config: integer, flag and list keys replace what an earlier call stored, while the retryopt and
 * otp families add one entry a call. A refused value comes back as Bad with a reason that starts
 * with the key.
 */
#include "sim/nand/NandConfig.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "sim/nand/OtpLayout.h"

namespace sim {
namespace {

// Base 0 lets the prefix choose the base: 0x400 gives 1024 and 010 gives 8. The whole text must be
// used up. A number too large for long long comes back as the type's limit, which the range check
// refuses for the bounds used here. On failure *out keeps its value.
bool Number(const std::string& text, long long lo, long long hi, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Drops white space anywhere in an item, so "1, 5" gives "1" and "5". An empty item in the middle
// is kept, which lets Number refuse "1,,2"; an empty text gives no items, and a separator at the
// very end adds none.
std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, by)) {
    std::string t;
    for (char c : item)
      if (!std::isspace(static_cast<unsigned char>(c))) t += c;
    parts.push_back(t);
  }
  return parts;
}

template <typename T>
bool NumberList(const std::string& text, long long lo, long long hi, std::vector<T>* out) {
  // Clearing first makes a repeated key replace the earlier list, and also a default such as the
  // single 0 in flips.
  out->clear();
  for (const std::string& item : Split(text, ',')) {
    long long v = 0;
    if (!Number(item, lo, hi, &v)) return false;
    out->push_back(static_cast<T>(v));
  }
  return !out->empty();
}

bool Hex(const std::string& text, std::vector<std::uint8_t>* out) {
  if (text.size() % 2 != 0 || text.empty()) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol would skip a leading blank or take a sign, so " 5" and "+5" would pass on the end
    // test alone; the first character must itself be a hex digit.
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// The pointer to member lets one loop store into whichever field the key names. The bounds are
// inclusive.
struct IntKey {
  const char* name;
  int NandConfig::*field;
  long long lo, hi;
};

const IntKey kIntKeys[] = {
    {"banks", &NandConfig::banks, 1, 16},
    {"blocks", &NandConfig::blocksPerBank, 1, 65535},
    {"planes", &NandConfig::planes, 1, 16},
    {"pages", &NandConfig::pages, 1, 4096},
    {"pagebytes", &NandConfig::pageBytes, 512, 65535},
    {"sectors", &NandConfig::sectors, 1, 64},
    {"shapes", &NandConfig::shapes, 1, 8},
    {"cells", &NandConfig::cells, 1, 4},
    {"factorycolumn", &NandConfig::factoryColumn, 0, 65535},
    {"stuckeraseplane", &NandConfig::stuckErasePlane, -1, 255},
    {"weakbits", &NandConfig::weakBits, 0, 127},
    {"slcfactor", &NandConfig::slcFactorPercent, 0, 1000},
    {"tread", &NandConfig::readUs, 0, 100000},
    {"tprog", &NandConfig::programUs, 0, 100000},
    {"terase", &NandConfig::eraseUs, 0, 1000000},
    {"tcmd", &NandConfig::commandUs, 0, 100000},
};

}  // namespace

NandKey ParseNandKey(const std::string& key, const std::string& value, NandConfig* c, std::string* why) {
  auto bad = [&](const std::string& text) {
    *why = key + ": " + text;
    return NandKey::Bad;
  };
  long long n = 0;
  for (const IntKey& k : kIntKeys) {
    if (key != k.name) continue;
    if (!Number(value, k.lo, k.hi, &n))
      return bad("must be a number from " + std::to_string(k.lo) + " to " + std::to_string(k.hi));
    c->*k.field = static_cast<int>(n);
    return NandKey::Parsed;
  }
  // Only the exact text "1" sets a flag; other text clears it and still counts as parsed.
  if (key == "contiguous" || key == "maskblock" || key == "codecheck") {
    (key == "contiguous" ? c->contiguous : key == "maskblock" ? c->maskBlock : c->codeCheck) = value == "1";
  } else if (key == "usbrate") {
    if (!Number(value, 1, 1000000000, &n)) return bad("must be bytes a second");
    c->usbRate = n;
  } else if (key == "factorybad" || key == "grownbad") {
    if (!NumberList(value, 0, 0xFFFFFF, key == "factorybad" ? &c->factoryBad : &c->grownBad))
      return bad("must be block numbers separated by ','");
  } else if (key == "factorypages" || key == "wpplanes" || key == "knowncolumns" || key == "weakpages" ||
             key == "weaksectors" || key == "flips" || key == "retrydead") {
    std::vector<int>* list = key == "factorypages" ? &c->factoryPages
                             : key == "wpplanes"   ? &c->wpPlanes
                             : key == "knowncolumns" ? &c->knownColumns
                             : key == "weakpages"  ? &c->weakPages
                             : key == "weaksectors" ? &c->weakSectors
                             : key == "flips"      ? &c->flips
                                                   : &c->retryDead;
    if (!NumberList(value, 0, 0xFFFFFF, list)) return bad("must be numbers separated by ','");
  } else if (key == "alias") {
    c->aliases.clear();
    for (const std::string& item : Split(value, ',')) {
      const auto parts = Split(item, ':');
      long long chip = 0, mask = 0;
      if (parts.size() != 2 || !Number(parts[0], 0, 7, &chip) || !Number(parts[1], 1, 0xFFFF, &mask))
        return bad("must be chip:mask,...");
      c->aliases.emplace_back(static_cast<int>(chip), static_cast<std::uint32_t>(mask));
    }
  } else if (key == "stuckcolumns" || key == "flakycolumns") {
    // Stuck and flaky columns share one vector, told apart by the sign of value. A key replaces
    // just its own kind, so the entries of the other kind are carried over first. The config is
    // assigned after the last item has parsed, so a wrong item leaves the old columns in place.
    const bool flaky = key == "flakycolumns";
    std::vector<ColumnFault> kept;
    for (const ColumnFault& f : c->columns)
      if ((f.value < 0) != flaky) kept.push_back(f);
    for (const std::string& item : Split(value, ',')) {
      const auto parts = Split(item, ':');
      long long plane = 0, bit = 0, third = 0;
      if (parts.size() != 3 || !Number(parts[0], 0, 255, &plane) || !Number(parts[1], 0, 8 * 65535, &bit) ||
          !Number(parts[2], 0, flaky ? 100 : 1, &third))
        return bad(flaky ? "must be plane:bit:percent,..." : "must be plane:bit:value,...");
      ColumnFault f;
      f.plane = static_cast<int>(plane);
      f.bit = static_cast<int>(bit);
      // For flaky columns the third number is the percentage and value becomes -1: "1:7:30" gives
      // value -1, percent 30. For stuck columns it is the value, with percent 100.
      f.value = flaky ? -1 : static_cast<int>(third);
      f.percent = flaky ? static_cast<int>(third) : 100;
      kept.push_back(f);
    }
    c->columns = kept;
  } else if (key.rfind("retryopt", 0) == 0) {
    const auto parts = Split(value, ':');
    RetryOptimum r;
    if (parts.size() != 2 || !Number(parts[0], 0, 255, &n) || !Hex(parts[1], &r.bytes))
      return bad("must be die:hex bytes");
    r.die = static_cast<int>(n);
    // Appended, since each die has its own key; the text after "retryopt" in the key is not read.
    c->retry.push_back(r);
  } else if (key.rfind("otpcopies", 0) == 0) {
    // Keys starting with "otpcopies" also start with "otp", so this branch has to stand before the
    // plain otp one, which would refuse their five parts.
    const auto parts = Split(value, ':');
    OtpImage o;
    long long row = 0, type = 0, damaged = 0;
    std::vector<std::uint8_t> bytes;
    // Takes the builder's reason and hides the parameter of the same name; bad still writes
    // through the parameter.
    std::string why;
    if (parts.size() != 5 || !Number(parts[0], 0, 7, &n) || !Number("0x" + parts[1], 0, 0xFFFFFFFF, &row) ||
        !Number(parts[2], 1, 5, &type) || !Number(parts[3], 0, 8, &damaged) || !Hex(parts[4], &bytes))
      return bad("must be chip:hex row:type:damaged copies:hex value");
    // Type and damaged count are already in range here, so what the builder can still refuse is a
    // value of the wrong length for its type.
    o.bytes = BuildOtpImage(static_cast<int>(type), bytes, static_cast<int>(damaged), &why);
    if (o.bytes.empty()) return bad(why);
    o.chip = static_cast<int>(n);
    o.row = static_cast<std::uint32_t>(row);
    c->otp.push_back(o);
  } else if (key.rfind("otp", 0) == 0) {
    const auto parts = Split(value, ':');
    OtpImage o;
    long long row = 0;
    // The row is hex without a prefix: "200" becomes "0x200", which is 512. An empty row leaves a
    // bare "0x", which Number refuses.
    if (parts.size() != 3 || !Number(parts[0], 0, 7, &n) || !Number("0x" + parts[1], 0, 0xFFFFFFFF, &row) ||
        !Hex(parts[2], &o.bytes) || o.bytes.size() > 4096)
      return bad("must be chip:hex row:hex bytes (at most 4096)");
    o.chip = static_cast<int>(n);
    o.row = static_cast<std::uint32_t>(row);
    c->otp.push_back(o);
  } else {
    return NandKey::Unknown;
  }
  return NandKey::Parsed;
}

}  // namespace sim
