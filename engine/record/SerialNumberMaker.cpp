/*
 * Produces drive serial numbers in three ways, chosen by the style in GetSerialNumber. Random ones
 * are put together from host text, port digits and the maker's own generator, without shared
 * state. Fixed ones are the upper-cased header and value joined. Sequential ones read the last
 * value from the state file, either count it up or restart from the configured value, and write
 * the result back under two locks, so that ports sharing the file do not get the same number.
 */
#include "engine/record/SerialNumberMaker.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "engine/settings/UserSetting.h"
#include "engine/support/ProcessObjects.h"
#include "engine/support/ProfileFile.h"
#include "platform/text/Utf.h"

namespace {

constexpr char kSection[] = "LastSN";
constexpr char kHexDigits[] = "0123456789ABCDEF";
// The order is the counting order of the alphanumeric code: '_' follows 'Z' as the highest digit.
constexpr char kAlphanumeric[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr char kDecimal[] = "0123456789";

std::string Upper(std::string text) {
  // The cast to unsigned char matters: toupper is undefined for a negative char, which non-ASCII
  // bytes can be.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Left-pads with '0' to `width`; a longer text stays as it is.
std::string ZeroPad(const std::string& text, int width) {
  if (static_cast<int>(text.size()) >= width) return text;
  return std::string(static_cast<size_t>(width) - text.size(), '0') + text;
}

const char* CharacterSet(int codeType) {
  return codeType == 0 ? kHexDigits : codeType == 1 ? kAlphanumeric : kDecimal;
}

// Keeps the lowest `width` digits and drops higher ones: 0x1A3F with width 2 gives "3F".
std::string Hex(uint32_t value, int width) {
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kHexDigits[value & 0xF];
  return out;
}

// Port 7 gives "07" and port 107 gives "07" as well, since only the last two digits are kept.
std::string TwoDigits(int value) {
  value = std::abs(value) % 100;
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

std::string SerialHostText() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return {};
  std::string vendor;
  // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order, low byte first.
  for (unsigned word : {b, d, c})
    for (int i = 0; i < 4; ++i) vendor.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
  unsigned features = 0;
  if (__get_cpuid(1, &a, &b, &c, &features) == 0) features = 0;
  return vendor + std::to_string(features);
#else
  return {};
#endif
}

bool IsSerialValueAhead(const std::string& configured, const std::string& stored, int codeType, int width) {
  // Padding to one width makes text order equal number order: "9" against "10" compares as "09"
  // and "10".
  const std::string a = ZeroPad(configured, width), b = ZeroPad(stored, width);
  if (codeType == 0 || codeType == 2) return a > b;
  if (codeType != 1) return false;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '_') return true;
    if (b[i] == '_') return false;
    return static_cast<unsigned char>(a[i]) > static_cast<unsigned char>(b[i]);
  }
  return false;
}

std::string CountSerialValueUp(const std::string& value, int codeType, int width) {
  // The result is as long as the padded text, so the highest value wraps to zeros instead of
  // growing.
  std::string text = ZeroPad(value, width);
  if (codeType == 0) {
    // Groups of 8 hexadecimal digits from the right, the lowest counted up.
    const int length = static_cast<int>(text.size());
    // Rounds up so that a partial leftmost group gets its own word: 9 digits make 2 groups, the
    // second holding 1 digit.
    const int groups = (length + 7) / 8;
    std::vector<uint32_t> words(static_cast<size_t>(groups), 0);
    for (int g = 0; g < groups; ++g) {
      const int end = length - 8 * g, begin = std::max(0, end - 8);
      uint32_t w = 0;
      for (int i = begin; i < end; ++i) {
        const char* at = std::find(kHexDigits, kHexDigits + 16, text[static_cast<size_t>(i)]);
        if (at == kHexDigits + 16) break;  // read as far as it is a number
        w = w << 4 | static_cast<uint32_t>(at - kHexDigits);
      }
      words[static_cast<size_t>(g)] = w;
    }
    // A word that becomes 0 has overflowed, so the carry goes on to the next higher one; any other
    // result ends the loop.
    for (uint32_t& w : words)
      if (++w != 0) break;
    std::string out;
    for (int g = groups - 1; g >= 0; --g) out += Hex(words[static_cast<size_t>(g)], 8);
    // Every word was written with 8 digits, so the surplus on the left is cut off: "00FF" becomes
    // "00000100" and then "0100", while "FFFF" ends as "0000".
    return out.substr(out.size() - static_cast<size_t>(length));
  }
  // Counts from the rightmost character and moves left only on a carry: alphanumeric "AZ" gives
  // "A_", then "B0"; decimal "0199" gives "0200".
  for (size_t i = text.size(); i-- > 0;) {
    char& c = text[i];
    bool carry = false;
    if (codeType == 1) {
      if (c == '9') c = 'A';
      else if (c == 'Z') c = '_';
      else if (c == '_') c = '0', carry = true;
      else c = static_cast<char>(c + 1);
    } else {
      // A character that is not a digit counts as 0, so it turns into '1'.
      const int digit = (c >= '0' && c <= '9') ? c - '0' : 0;
      if (digit == 9) c = '0', carry = true;
      else c = static_cast<char>('0' + digit + 1);
    }
    if (!carry) break;
  }
  return text;
}

// m_fixed is built from m_header and m_value, so those two must stay declared before it in the
// class: members are initialised in declaration order.
CSerialNumberMaker::CSerialNumberMaker(int style, const std::string& header, const std::string& value, int totalLength,
                                       int codeType, std::string stateFile)
    : m_style(style),
      m_header(Upper(header)),
      m_value(Upper(value)),
      m_totalLength(totalLength),
      m_codeType(codeType),
      m_fixed(m_header + m_value),
      m_stateFile(stateFile.empty() ? GetStateFilePath() : std::move(stateFile)),
      m_random(std::random_device{}()) {}

std::string CSerialNumberMaker::GetSerialNumber(int portIndex) {
  if (m_style == 0) return MakeRandomSerial(portIndex);
  // With neither header nor value entered there is nothing fixed to present, so a random serial
  // takes its place.
  if (m_style == 1) return m_fixed.empty() ? MakeRandomSerial(portIndex) : m_fixed;
  return NextSerial();
}

std::string CSerialNumberMaker::MakeRandomSerial(int portIndex) {
  const int n = std::max(0, m_totalLength);
  const uint32_t r1 = m_random();
  // At most 8 and 5 decimal digits, so r has between 2 and 13 characters; the code below must cope
  // with its varying length.
  const std::string r = std::to_string(m_random() % 0xFFFFFF) + std::to_string(r1 % 0xFFFF);
  std::string host = SerialHostText();
  if (host.empty()) host = std::to_string(m_random() % 0xFFFFFFFF);
  const std::string port = TwoDigits(portIndex);
  const std::string hostTail = host.substr(host.size() - std::min<size_t>(4, host.size()));
  std::string s = hostTail + port;

  // Room left once the host tail, the port and all of r are placed. For length 20 and a 12-digit r
  // it is 20 - 6 - 12 = 2, filled by one group of 2 hexadecimal digits.
  const int remaining = n - static_cast<int>(s.size()) - static_cast<int>(r.size());
  for (int g = 0; remaining > 0 && g < (remaining + 3) / 4; ++g) {
    const int w = std::min(4, remaining - 4 * g);
    s += Hex(m_random() % ((1u << (4 * w)) - 1), w);
  }
  if (n - static_cast<int>(s.size()) < 1) {
    // Too short for all of it: host characters go first, the port digits
    // stay (they tell drives produced at once apart), and one random
    // character keeps its place where the length allows.
    const size_t hostKept = std::min(hostTail.size(), static_cast<size_t>(std::max(0, n - 3)));
    s = hostTail.substr(hostTail.size() - hostKept) + port;
    if (static_cast<int>(s.size()) > n) s = s.substr(s.size() - static_cast<size_t>(n));
  }
  // Cannot go negative, because the branch above has cut s to at most n characters. The end of r
  // is used: length 10 takes its last 4 digits.
  const size_t wanted = static_cast<size_t>(n) - s.size();
  s += r.substr(r.size() - std::min(wanted, r.size()));

  const std::string set = CharacterSet(m_codeType);
  const auto randomChar = [&] {
    return m_codeType == 0 || m_codeType == 1 ? kHexDigits[m_random() % 16] : kDecimal[m_random() % 10];
  };
  // A random part shorter than the room left is made up with random characters.
  while (static_cast<int>(s.size()) < n) s.push_back(randomChar());
  // Vendor letters, or A-F under a decimal code, may lie outside the set and are replaced here.
  // Port digits belong to every set and so survive.
  for (char& c : s)
    if (set.find(c) == std::string::npos) c = randomChar();
  return s;
}

std::unique_ptr<CSerialNumberMaker> MakeSerialNumberMaker(const UserSetting& setting, std::string stateFile) {
  // The capacity bounds the count, since a completely filled field has no terminating zero.
  const auto entered = [](const char16_t* field, size_t capacity) {
    size_t n = 0;
    while (n < capacity && field[n] != 0) ++n;
    return static_cast<int>(n);
  };
  const int length = entered(setting.SnHeader, std::size(setting.SnHeader)) + entered(setting.SnValue, std::size(setting.SnValue));
  return std::make_unique<CSerialNumberMaker>(setting.SnStyle, text::FromField(setting.SnHeader),
                                              text::FromField(setting.SnValue), length, setting.SnCharType,
                                              std::move(stateFile));
}

std::string CSerialNumberMaker::NextSerial() {
  const int width = std::max(0, m_totalLength - static_cast<int>(m_header.size()));
  // The serial-number lock orders the ports; the file lock keeps other
  // writers of "bin.ini" (port binding) from interleaving with the update.
  std::lock_guard<std::mutex> hold(GetSerialNumberLock());
  ProfileFileLock file(m_stateFile);
  // The default -1 differs from the codes 0, 1 and 2, so without a stored sequence the first
  // serial is the configured value itself, not its successor.
  const int storedType = GetProfileInt(m_stateFile, kSection, "Code_Type", -1);
  const std::string storedHeader = GetProfileText(m_stateFile, kSection, "Header", "");
  const std::string storedValue = GetProfileText(m_stateFile, kSection, "SN_Value", m_value);
  std::string next;
  // The sequence goes on only under the same code and header. With "0009" stored, a configured
  // "0005" gives "0010", but "0020" is ahead and is used as it stands.
  if (storedType == m_codeType && storedHeader == m_header && !IsSerialValueAhead(m_value, storedValue, m_codeType, width))
    next = CountSerialValueUp(storedValue, m_codeType, width);
  else
    next = ZeroPad(m_value, width);
  // Written before the locks are released, so the next port counts on from this value.
  WriteProfileText(m_stateFile, kSection, "Header", m_header);
  WriteProfileText(m_stateFile, kSection, "SN_Value", next);
  WriteProfileText(m_stateFile, kSection, "Code_Type", std::to_string(m_codeType));
  return m_header + next;
}
