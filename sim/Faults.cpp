/*
 * Turns the text of a fault rule into a FaultRule and tells whether a command matches one. The
 * parser splits the text at its colons, takes the page selector off the match field, then walks
 * the fields from left to right: match, kind, count, skip. It fills a local rule and copies it out
 * only when the whole text is accepted, so a refused text leaves the caller's rule alone.
 */
#include "sim/Faults.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace sim {
namespace {

// Drops white space and lowers case, so " Vendor : A0" gives "vendor" and "a0". Empty fields are
// kept and there is always at least one part, even for empty text.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  parts.push_back(cur);
  return parts;
}

// The whole text must be the number: "12x" fails because strtol stops before the end. A negative
// value parses but is refused, and *value is written only on success.
bool ParseNumber(const std::string& text, int base, long max, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, base);
  if (end == nullptr || *end != '\0' || v < 0 || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

bool IsReplyFault(FaultKind kind) {
  return kind == FaultKind::Flip || kind == FaultKind::Ecc || kind == FaultKind::Link || kind == FaultKind::Cycle ||
         kind == FaultKind::Length || kind == FaultKind::Poke;
}

// A null command matches only Any. The vendor case needs 16 bytes because the sub-opcode sits in
// byte 15.
bool FaultRule::Matches(const std::uint8_t* cdb, int cdbLength) const {
  switch (match) {
    case Match::Any: return true;
    case Match::Scsi: return cdb != nullptr && cdbLength > 0 && cdb[0] == code;
    case Match::Vendor: return cdb != nullptr && cdbLength >= 16 && cdb[0] == 0xF1 && cdb[15] == code;
  }
  return false;
}

bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "fault \"" + text + "\": " + why;
    return false;
  };
  std::vector<std::string> p = Split(text, ':');
  long v = 0;
  FaultRule r;
  // The page selector rides on the match field.
  const std::size_t at = p.size() >= 2 && (p[0] == "scsi" || p[0] == "vendor") ? 1 : 0;
  if (!p.empty()) {
    // For "vendor:a6@0x280:flip:1" the selector is in the second field: the page becomes 640 and
    // the field shrinks to "a6". Without that cut the hex parse of the code below would stop at
    // the '@' and fail.
    const std::size_t sign = p[at].find('@');
    if (sign != std::string::npos) {
      const std::string page = p[at].substr(sign + 1);
      // Pages are decimal unless marked with 0x, unlike the codes and values, which are read as
      // hex.
      const bool hex = page.rfind("0x", 0) == 0;
      if (!ParseNumber(hex ? page.substr(2) : page, hex ? 16 : 10, 0x7FFFFFFF, &v)) return fail("bad page after @");
      r.page = v;
      p[at].erase(sign);
    }
  }
  // Index of the next unread field: 1 after "any", 2 after "scsi:<op>" or "vendor:<op>".
  std::size_t i = 0;
  if (p.empty() || p[0].empty()) return fail("empty");
  if (p[0] == "any") {
    r.match = FaultRule::Match::Any;
    i = 1;
  } else if (p[0] == "scsi" || p[0] == "vendor") {
    if (p.size() < 2 || !ParseNumber(p[1], 16, 0xFF, &v)) return fail("needs a hex code after " + p[0]);
    r.match = p[0] == "scsi" ? FaultRule::Match::Scsi : FaultRule::Match::Vendor;
    r.code = static_cast<std::uint8_t>(v);
    i = 2;
  } else {
    return fail("match must be any, scsi:<op> or vendor:<sub-op>");
  }
  if (i >= p.size()) return fail("missing kind");
  const std::string& kind = p[i++];
  if (kind == "fail") r.kind = FaultKind::Fail;
  else if (kind == "timeout") r.kind = FaultKind::Timeout;
  else if (kind == "garbage") r.kind = FaultKind::Garbage;
  else if (kind == "vanish") r.kind = FaultKind::Vanish;
  else if (kind == "flip") r.kind = FaultKind::Flip;
  else if (kind == "cycle") r.kind = FaultKind::Cycle;
  else if (kind.rfind("ecc=", 0) == 0) {
    if (!ParseNumber(kind.substr(4), 16, 0xFF, &v) || v == 0) return fail("bad ECC status (1 to ff)");
    r.kind = FaultKind::Ecc;
    r.status = static_cast<std::uint8_t>(v);
  } else if (kind.rfind("link=", 0) == 0) {
    if (!ParseNumber(kind.substr(5), 16, 0x7FFFFFFF, &v)) return fail("bad link value");
    r.kind = FaultKind::Link;
    r.link = static_cast<std::uint32_t>(v);
  } else if (kind.rfind("length=", 0) == 0) {
    if (!ParseNumber(kind.substr(7), 16, 0xFFFF, &v)) return fail("bad length value");
    r.kind = FaultKind::Length;
    r.link = static_cast<std::uint32_t>(v);
  }
  else if (kind.rfind("poke=", 0) == 0) {
    const std::size_t slash = kind.find('/');
    long byte = 0;
    // For "poke=5f/7f" the slash is at 7, so the offset is the two characters "5f" (95) and the
    // byte is 0x7f. The offset stops at 511, the last byte of a sector.
    if (slash == std::string::npos || !ParseNumber(kind.substr(5, slash - 5), 16, 511, &v) ||
        !ParseNumber(kind.substr(slash + 1), 16, 0xFF, &byte))
      return fail("poke needs <offset 0-1ff>/<byte>");
    // The station pokes only READ(10) replies and finds the byte by its sector, so a rule without
    // that opcode or without a sector could never apply.
    if (r.match != FaultRule::Match::Scsi || r.code != 0x28 || r.page < 0)
      return fail("poke goes with scsi:28@<sector>");
    r.kind = FaultKind::Poke;
    r.link = static_cast<std::uint32_t>(v);
    r.status = static_cast<std::uint8_t>(byte);
  }
  else if (kind.rfind("status=", 0) == 0) {
    if (!ParseNumber(kind.substr(7), 16, 0xFF, &v)) return fail("bad status value");
    r.kind = FaultKind::Status;
    r.status = static_cast<std::uint8_t>(v);
  } else {
    return fail("unknown kind \"" + kind + "\"");
  }
  // Without a count it stays -1, which hits every match. "any:vanish:1:5" sets count 1 and skip 5:
  // five commands pass and the sixth is hit. A skip can only follow a count.
  if (i < p.size()) {
    if (!ParseNumber(p[i++], 10, 1000000, &v)) return fail("bad count");
    r.count = static_cast<int>(v);
  }
  if (i < p.size()) {
    if (!ParseNumber(p[i++], 10, 1000000, &v)) return fail("bad skip");
    r.skip = static_cast<int>(v);
  }
  if (i < p.size()) return fail("too many fields");
  // Faults applied before dispatch never look at the page, so a page on them would be silently
  // ignored. The check waits until here because the kind must be known.
  if (r.page >= 0 && !IsReplyFault(r.kind)) return fail("a page selects only reply faults");
  *rule = r;
  return true;
}

}  // namespace sim
