// The base of every on-flash system table: its kind, data length and page
// list, the cutting of the data into 128-byte units with 20-byte big-endian
// headers and links, fill units, gap records and the page images that the
// page writer programs (A7).
//
// What a table needs of the table copy it belongs to (the slots of a table
// page, the program address of a page, the bad-column bits of the table
// plane, the page search in the table collset) comes through `ITableSite`,
// which the table manager implements; tests give their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CEntry;

enum TableKind : int {
  INDEX_TABLE = 0,
  INDEX_NEW_TABLE = 1,
  BADCOLUMN_TABLE = 2,
  CONFIG_TABLE = 3,
  EXTERNCODE_TABLE = 4,
  READRETRY_TABLE = 5,
  RANDSEED_TABLE = 6,
  USBINFO_TABLE = 7,
  MPINFO_TABLE = 8,
  EXTERNCODE_NEW_TABLE = 9,
  READRETRY_NEW_TABLE = 10,
  PARTITION_TABLE = 16,
};

// "INDEX_TABLE" ... "PARTITION_TABLE"; "UNKNOWN_TABLE" for any other kind.
const char* TableKindName(int kind);

// The 20-byte header in front of every unit (big-endian on the flash).
struct TableUnitHeader {
  uint16_t slotOffset;  // byte position of the unit's slot in the page
  uint16_t lengthWord;  // bits 0-13 data length; bit 15 fill or gap; bit 14 gap
  uint8_t slotIndex;
  uint8_t zero[3];
  uint32_t link;
  uint8_t extra[8];  // zero; the bad-column table fills them
};
static_assert(sizeof(TableUnitHeader) == 20);

// Converts the 16-bit offset, the length word and the link (either way).
void SwapUnitHeader(TableUnitHeader& header);
// Writes a unit header in its flash form (big-endian) to `out`; `extra`
// (8 bytes, or null for zeros) goes to header bytes 12-19.
void WriteUnitHeader(uint8_t* out, uint16_t slotOffset, uint16_t lengthWord, uint8_t slotIndex, uint32_t link,
                     const uint8_t* extra = nullptr);

namespace tableunit {
inline constexpr int kHeaderBytes = 20;
inline constexpr int kDataBytes = 128;     // data bytes of a data unit
inline constexpr int kFillBytes = 258;     // data bytes of a fill unit (one slot's worth)
inline constexpr int kRecordBytes = 512;   // every unit is padded to this
inline constexpr int kGapMaxBytes = 492;   // data bytes of one gap record at most
inline constexpr uint16_t kDataWord = 0x0080;
inline constexpr uint16_t kFillWord = 0x8102;
inline constexpr uint16_t kGapWord = 0xC000;
inline constexpr uint16_t kFillPieceWord = 0x8000;
inline constexpr uint32_t kLinkNextSlot = 0x1000000;
inline constexpr uint32_t kLinkNextPage = 0x2000000;
inline constexpr uint32_t kLinkLast = 0xFFFFFF;
// Gaps between slots of at most this many bytes get no gap record.
inline constexpr int kSmallGap = 4;
}  // namespace tableunit

// The 128 built-in randomizer seeds (fill units, boot index patterns, the
// random seed table without a seed file). Seed i of DefaultRandSeed is entry
// i mod 128.
inline constexpr int kDefaultSeedCount = 128;
uint16_t DefaultRandSeed(int i);

// The table copy's services to its tables.
class ITableSite {
 public:
  virtual ~ITableSite() = default;
  // Slots of an ordinary table page (the bad-column table's header sectors).
  virtual int GetSlotCount() const = 0;
  virtual int GetSlotStart(int slot) const = 0;
  virtual int GetSlotLength(int slot) const = 0;
  // Program address of an absolute page in the table shape (Program
  // address = page within its chip moved to the table shape, then turned
  // from order page into program page).
  virtual uint32_t GetProgramAddress(uint32_t page) const = 0;
  // The same conversion applied to a value that is already a page number
  // within a chip (the fill pattern's seed choice).
  virtual uint32_t ConvertProgramValue(uint32_t value) const { return GetProgramAddress(value); }
  // Sets the bits of the table plane's bad columns of the table shape that
  // lie in page bytes [offset, offset + length) (bit c - 8 x offset).
  virtual void MarkBadColumnBits(uint8_t* buffer, int offset, int length) const = 0;
  // The same for a plane and shape given (fill pages of table blocks).
  virtual void MarkBadColumnBitsOf(int /*plane*/, int /*shape*/, uint8_t* buffer, int offset, int length) const {
    MarkBadColumnBits(buffer, offset, length);
  }
  // Bytes of one shape page: PageBytes / ShapeCount.
  virtual int GetShapePageBytes() const = 0;
  // ExtFlag bit 0x100: page images are the padded units alone.
  virtual bool IsPlainImage() const = 0;
  virtual int GetPagesPerBlock() const = 0;
  // The next free, usable page of the table collset at or after `start`
  // (in the same block unless freshBlock); -1 when there is none. The
  // site marks nothing; the table marks what it takes.
  virtual int64_t GetNextValidPage(uint32_t start, int freshBlock) = 0;
  virtual void MarkPageUsed(uint32_t page) = 0;
  // First page of the copy's first table (the boot index page); the start
  // of every other table's page search.
  virtual uint32_t GetFirstPage() const = 0;
  // Dump of table data: "<debug>/NN/TableData/<name>.bin"; load back only
  // when edited tables are asked for. Empty: no dumps.
  virtual std::string GetDumpPath(const std::string& name) const = 0;
  virtual bool IsLoadTable() const = 0;
  // One line of the MP log.
  virtual void LogMp(const std::string& /*line*/) {}
  // An error entry of the run (text, source unit, line).
  virtual void AddError(const std::string& text, const char* unit, int line) = 0;
};

class CTableObject {
 public:
  static constexpr int kCopies = 4;

  CTableObject(CEntry* entry, ITableSite* site, int variant);
  virtual ~CTableObject();
  CTableObject(const CTableObject&) = delete;
  CTableObject& operator=(const CTableObject&) = delete;

  // Unit `a` (over all units, fill units included) into `out`: header and
  // data; returns 20 + data bytes. length -1 takes the main data length.
  virtual int BuildUnit(int a, const uint8_t* data, std::vector<uint8_t>& out, int length = -1);
  // The main copy's page images from `data` (data length bytes); 1 built,
  // 0 when a page's program address does not fit the 24 bits of a link.
  virtual int BuildPages(const uint8_t* data);
  virtual int AllocTable() = 0;
  virtual int UpdateTable() = 0;
  virtual int GetPageCount(int copy = -1) const;
  // Absolute page (relative: within its chip); -1 past the list.
  virtual int64_t GetPageAddress(int index, int copy = -1, int relative = 0) const;
  virtual int FindPage(uint32_t page, int copy = -1) const;

  // The image of page `index` of a copy, null past the list.
  const uint8_t* GetPageImage(int index, int* length, int copy = -1) const;
  int GetDataLength(int copy = -1) const;
  // Bytes of table data the main copy's data units hold (the data length
  // without the fill-unit allowance).
  int GetDataCapacity() const;
  int FindCopyOfPage(uint32_t page) const;
  int64_t GetFirstPageAddress() const;
  int GetTableKind() const { return m_kind; }
  bool IsKind(int kind) const { return m_kind == kind; }
  int GetVariant() const { return m_variant; }

  // Data length and page count of a table of `rawLength` bytes with `slots`
  // slots a page (one slot of every page of two or more is the fill unit).
  struct Sizing {
    int dataLength;
    int pages;
  };
  static Sizing SizeTable(int rawLength, int slots);
  // Sizes the main copy and takes its pages from the site's first page on;
  // 1, or 0 with "GetNextValidPage fail" (or "<noValidText>" for no slots).
  int AllocPages(int rawLength, const char* noValidText, const char* unit);

  enum UnitKind { UNIT_NEXT_SLOT, UNIT_PAGE_END, UNIT_LAST, UNIT_FILL };
  struct UnitPlace {
    UnitKind kind;
    int t;
  };
  static UnitPlace GetUnitKind(int a, int slots, int units);

  // The page image of the padded units of one page (gap records between
  // slots more than 4 bytes apart and after the last slot).
  std::vector<uint8_t> BuildPageImage(const std::vector<uint8_t>& units);
  // 258 bytes of the fill pattern for the page whose program address has
  // the low 16 bits `address`.
  void FillUnitPattern(uint16_t address, uint8_t* out) const;
  // Image of a table-block page without table data: 492-byte pieces of
  // random (2), 0xFF (3) or 0x00 (4) bytes with the bad-column bits of the
  // page's plane and shape set. Returns the image length, 0 when `size`
  // cannot hold it.
  int BuildFillPage(uint8_t* out, int size, int pageBytes, int shapeCount, int fillType, int plane, int shape);

  int SaveTableData(const uint8_t* data, int length, const std::string& path);
  int LoadTableData(uint8_t* data, int length, const std::string& path);
  std::string DefaultDumpPath() const;

  void LogPages();

 protected:
  // False (error recorded) when a page of the copy has a program address
  // that the 24-bit page links cannot carry.
  bool LinksFit(int copy) const;
  // Gap records covering `length` bytes from page byte `offset`, appended.
  void AppendGapRecords(std::vector<uint8_t>& image, int offset, int length, uint8_t slotIndex) const;
  void SetPageImage(int copy, int index, std::vector<uint8_t> image);
  std::vector<uint32_t>& PagesOf(int copy) { return copy < 0 ? m_pages : m_copyPages[copy]; }
  const std::vector<uint32_t>& PagesOf(int copy) const { return copy < 0 ? m_pages : m_copyPages[copy]; }
  bool IsValidCopy(int copy) const { return copy == -1 || (copy >= 0 && copy < kCopies); }

  int m_variant;
  int m_perCollsetCopies = 0;
  CEntry* m_entry;
  ITableSite* m_site;
  std::vector<uint32_t> m_pages;
  int m_kind = -1;
  int m_copyDataLength[kCopies] = {};
  std::vector<std::vector<uint8_t>> m_copyImages[kCopies];
  std::vector<uint32_t> m_copyPages[kCopies];
  int m_dataLength = 0;
  std::vector<std::vector<uint8_t>> m_images;
  // Index of the page that unit page 0 refers to (a part of a table built
  // on the pages behind the table's own).
  int m_pageBase = 0;
};

// The fill page image without bad-column marks, for the engineering tests:
// pieces of 492 bytes over size / divisor bytes. Returns the image length,
// 0 when `capacity` cannot hold it.
int BuildTestTableData(uint8_t* out, int capacity, int size, int divisor, int fillType);
