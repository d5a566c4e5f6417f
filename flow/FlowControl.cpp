/*
 * Answers questions about a flow file that the constructor loads once. Each public method pairs a
 * constant Query, naming the element and the fallback results, with a helper that reads one shape
 * of answer: a "run" attribute, a zero switch, a value list, a row bitmap, a bind triple or a
 * first value. The only state is m_pFlowXml; when it is null, each helper returns the query's
 * noFile before looking at anything else.
 */
#include "flow/FlowControl.h"

#include <vector>

#include "flow/FlowValueText.h"
#include "flow/FlowXml.h"
#include "platform/text/Ascii.h"

namespace {

// Where a query looks, and what it answers without a usable file and when
// the file has no answer.
struct Query {
  const char* element;
  int noFile;
  int noAnswer;
};

// Run reads only noFile from these four; a missing attribute already parses as 0.
constexpr Query kPreScan{"prescan", 1, 0};
constexpr Query kScan{"scan", 1, 0};
constexpr Query kTestRetry{"testretry", 0, 0};
constexpr Query kBootTest{"boottest", 0, 0};

constexpr Query kOneByOne{"onebyone", 0, 0};
constexpr Query kTableEdit{"tableedit", 0, 0};
constexpr Query kLoadPreScan{"loadprescan", 0, 0};
constexpr Query kLoadScanResult{"loadscanresult", 0, 0};
constexpr Query kLoadMpInfo{"loadmpinfo", 0, 0};

// The lists and masks use -1 and 0 so that a caller can tell a missing file from an element
// without values.
constexpr Query kPreBlocks{"preblock", -1, 0};
constexpr Query kRetryPages{"specretrypage", -1, 0};
constexpr Query kScanBlocks{"specscanblock", -1, 0};
constexpr Query kGoodBlocks{"goodblocks", -1, 0};
constexpr Query kBadColumn{"badcolumn", -1, 0};

constexpr Query kPageMask{"pagemask", -1, 0};
constexpr Query kSectorMask{"sectormask", -1, 0};
constexpr Query kGoodPageMask{"goodpagemask", -1, 0};
constexpr Query kGoodSectorMask{"goodsectormask", -1, 0};

// Here both results are -1, so a caller cannot tell a missing file from a missing answer.
constexpr Query kScanBind{"scanbind", -1, -1};
constexpr Query kMpBind{"mpbind", -1, -1};

constexpr Query kSpecIndexPage{"specindexpage", -1, -1};
constexpr Query kMaxCollset{"collsetcount", -1, -1};
constexpr Query kSpecIndexSegPos{"specindex32SegPos", -1, -1};
constexpr Query kSpecIndexPatten{"specindexpatten", 0, 0};
constexpr Query kSpec32BitMask{"specindex32bitmask", 0, 0};
constexpr Query kTestMode{"testmode", 0, -1};

constexpr Query kPlaneMask{"planemask", -1, -1};

constexpr std::size_t kAttribText = 256;
// Limits how many values GetSpecPlaneMask turns into bits, not the count it returns.
constexpr std::size_t kPlaneMaskValues = 256;

// Sized by the child count, then cut to the number of values really stored, so no unfilled zeros
// are taken for values of the file.
std::vector<std::uint32_t> ValuesOf(const CFlowXml& xml, const char* element) {
  std::vector<std::uint32_t> values(static_cast<std::size_t>(xml.GetChildCount(element)));
  values.resize(static_cast<std::size_t>(xml.GetChildValues(element, values.data(), values.size())));
  return values;
}

// Signed decimal of an attribute; 0 when the element or attribute is missing.
int DecimalAttrib(const CFlowXml& xml, const char* element, const char* attribute) {
  // Starts as an empty string, so there is terminated text to parse even if no attribute is
  // stored.
  char text[kAttribText] = "";
  xml.GetAttrib(element, attribute, text, sizeof text);
  return text::ParseDecimal(text);
}

int Run(const CFlowXml* xml, const Query& q) {
  if (xml == nullptr) return q.noFile;
  return DecimalAttrib(*xml, q.element, "run");
}

// Only the first value counts: 0 gives 1, 5 gives 0, and an element without values gives noAnswer,
// which is not the same as holding a 0.
int ZeroMeansYes(const CFlowXml* xml, const Query& q) {
  if (xml == nullptr) return q.noFile;
  const std::vector<std::uint32_t> v = ValuesOf(*xml, q.element);
  if (v.empty()) return q.noAnswer;
  return v[0] == 0 ? 1 : 0;
}

// A null out asks for the count alone, so a caller can size its buffer and call again. With a
// buffer the result can be smaller than that count, as capacity limits it.
int ValueList(const CFlowXml* xml, const Query& q, std::uint32_t* out, std::size_t capacity) {
  if (xml == nullptr) return q.noFile;
  const int n = xml->GetChildCount(q.element);
  if (n == 0) return q.noAnswer;
  if (out == nullptr) return n;
  return xml->GetChildValues(q.element, out, capacity);
}

// The byte index comes from the file's values, so it is checked against the bitmap's size before
// the write.
void SetBit(unsigned char* bitmap, std::size_t bitmapBytes, std::uint64_t byte, unsigned bit) {
  if (byte < bitmapBytes) bitmap[byte] |= static_cast<unsigned char>(1u << bit);
}

// Each row starts on a new byte. With 20 bits per row a row takes 3 bytes, and value 50 is row 2,
// column 10, which sets bit 2 of byte 2 * 3 + 1 = 7. The result counts all values, also repeated
// ones and those outside the bitmap.
int RowBitmap(const CFlowXml* xml, const Query& q, unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) {
  if (xml == nullptr) return q.noFile;
  const std::vector<std::uint32_t> v = ValuesOf(*xml, q.element);
  if (v.empty()) return q.noAnswer;
  if (bitmap != nullptr && bitsPerRow > 0) {
    const auto b = static_cast<std::uint32_t>(bitsPerRow);
    const std::uint64_t rowBytes = (b + 7) / 8;
    for (const std::uint32_t value : v) {
      const std::uint32_t column = value % b;
      SetBit(bitmap, bitmapBytes, (value / b) * rowBytes + column / 8, column % 8);
    }
  }
  return static_cast<int>(v.size());
}

// The outputs are assigned only after every check has passed, so a caller's defaults survive a
// failure. Four values are refused just as two are.
int BindTriple(const CFlowXml* xml, const Query& q, int& multiplane, int& interleave, int& chipBind) {
  if (xml == nullptr) return q.noFile;
  if (DecimalAttrib(*xml, q.element, "spec") != 1) return q.noAnswer;
  const std::vector<std::uint32_t> v = ValuesOf(*xml, q.element);
  if (v.size() != 3) return q.noAnswer;
  multiplane = static_cast<int>(v[0]);
  interleave = static_cast<int>(v[1]);
  chipBind = static_cast<int>(v[2]);
  return 3;
}

// The first value, or the query's no-file / no-answer result.
std::int64_t First(const CFlowXml* xml, const Query& q) {
  // The 64-bit result holds both a fallback of -1 and any unsigned 32-bit value, so 0xFFFFFFFF
  // stays distinct from -1 until a getter narrows it.
  if (xml == nullptr) return q.noFile;
  const std::vector<std::uint32_t> v = ValuesOf(*xml, q.element);
  if (v.empty()) return q.noAnswer;
  return v[0];
}

}  // namespace

CFlowControl::CFlowControl(const char* path, const char* flashId, int chipCount) : m_pFlowXml(new CFlowXml) {
  // A result of 0 means the file cannot be used. The object is then dropped, and the null pointer
  // makes every later query give its no-file result.
  if (m_pFlowXml->Create(path, flashId, chipCount, 0) == 0) {
    delete m_pFlowXml;
    m_pFlowXml = nullptr;
  }
}

CFlowControl::~CFlowControl() { delete m_pFlowXml; }

int CFlowControl::IsRunPreScan() const { return Run(m_pFlowXml, kPreScan); }
int CFlowControl::IsRunScan() const { return Run(m_pFlowXml, kScan); }
int CFlowControl::IsTestRetry() const { return Run(m_pFlowXml, kTestRetry); }
int CFlowControl::IsBootTest() const { return Run(m_pFlowXml, kBootTest); }

int CFlowControl::IsOneByOne() const { return ZeroMeansYes(m_pFlowXml, kOneByOne); }
// Reads the element "tableedit", not one named after the method.
int CFlowControl::IsLoadTable() const { return ZeroMeansYes(m_pFlowXml, kTableEdit); }
int CFlowControl::IsLoadPreScan() const { return ZeroMeansYes(m_pFlowXml, kLoadPreScan); }
int CFlowControl::IsLoadScanResult() const { return ZeroMeansYes(m_pFlowXml, kLoadScanResult); }
int CFlowControl::IsLoadMpInfo() const { return ZeroMeansYes(m_pFlowXml, kLoadMpInfo); }

// The five list getters differ only in the element they read.
int CFlowControl::GetPreBlocks(std::uint32_t* out, std::size_t capacity) const {
  return ValueList(m_pFlowXml, kPreBlocks, out, capacity);
}
int CFlowControl::GetRetryPages(std::uint32_t* out, std::size_t capacity) const {
  return ValueList(m_pFlowXml, kRetryPages, out, capacity);
}
int CFlowControl::GetScanBlocks(std::uint32_t* out, std::size_t capacity) const {
  return ValueList(m_pFlowXml, kScanBlocks, out, capacity);
}
int CFlowControl::GetGoodBlocks(std::uint32_t* out, std::size_t capacity) const {
  return ValueList(m_pFlowXml, kGoodBlocks, out, capacity);
}
int CFlowControl::GetBadColumn(std::uint32_t* out, std::size_t capacity) const {
  return ValueList(m_pFlowXml, kBadColumn, out, capacity);
}

// The four mask getters share one layout. Bits are added to what the bitmap holds, so the caller
// clears it first unless it wants to merge.
int CFlowControl::GetPageMask(unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) const {
  return RowBitmap(m_pFlowXml, kPageMask, bitmap, bitsPerRow, bitmapBytes);
}
int CFlowControl::GetSectorMask(unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) const {
  return RowBitmap(m_pFlowXml, kSectorMask, bitmap, bitsPerRow, bitmapBytes);
}
int CFlowControl::GetGoodPageMask(unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) const {
  return RowBitmap(m_pFlowXml, kGoodPageMask, bitmap, bitsPerRow, bitmapBytes);
}
int CFlowControl::GetGoodSectorMask(unsigned char* bitmap, int bitsPerRow, std::size_t bitmapBytes) const {
  return RowBitmap(m_pFlowXml, kGoodSectorMask, bitmap, bitsPerRow, bitmapBytes);
}

int CFlowControl::GetScanBindInfo(int& multiplane, int& interleave, int& chipBind) const {
  return BindTriple(m_pFlowXml, kScanBind, multiplane, interleave, chipBind);
}
int CFlowControl::GetMpBindInfo(int& multiplane, int& interleave, int& chipBind) const {
  return BindTriple(m_pFlowXml, kMpBind, multiplane, interleave, chipBind);
}

int CFlowControl::GetSpecIndexPage() const { return static_cast<int>(First(m_pFlowXml, kSpecIndexPage)); }
// The value comes from the element "collsetcount".
int CFlowControl::GetMaxCollset() const { return static_cast<int>(First(m_pFlowXml, kMaxCollset)); }
int CFlowControl::GetSpecIndexSegPos() const { return static_cast<int>(First(m_pFlowXml, kSpecIndexSegPos)); }
unsigned char CFlowControl::GetSpecIndexPatten() const {
  // Keeps the low byte: a first value of 0x1A5 gives 0xA5.
  return static_cast<unsigned char>(First(m_pFlowXml, kSpecIndexPatten) & 0xFF);
}
std::uint32_t CFlowControl::GetSpec32BitMask() const {
  return static_cast<std::uint32_t>(First(m_pFlowXml, kSpec32BitMask));
}
int CFlowControl::GetTestMode() const { return static_cast<int>(First(m_pFlowXml, kTestMode)); }

// Planes form one run of bits without rows: values 0, 1 and 10 set mask[0] to 0x03 and mask[1] to
// 0x04 in a cleared mask, and return 3. With 300 values only the first 256 set bits, yet 300 is
// returned.
int CFlowControl::GetSpecPlaneMask(unsigned char* mask, std::size_t maskBytes) const {
  if (m_pFlowXml == nullptr) return kPlaneMask.noFile;
  const std::vector<std::uint32_t> v = ValuesOf(*m_pFlowXml, kPlaneMask.element);
  if (v.empty()) return kPlaneMask.noAnswer;
  if (mask != nullptr)
    for (std::size_t i = 0; i < v.size() && i < kPlaneMaskValues; ++i) SetBit(mask, maskBytes, v[i] / 8, v[i] % 8);
  return static_cast<int>(v.size());
}
