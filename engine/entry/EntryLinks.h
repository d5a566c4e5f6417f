// What the per-drive context asks of the engine layers above it: the flash
// model, the pre-scan result, the run's configuration record, the data
// package with its collsets, the production record and the read-retry table.
// Each layer hands the entry an object that implements its small interface
// here (usually a thin adapter that owns the layer's own object), so the
// context services work before, and independently of, those layers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CArchive;
class CBadColumnAnalyzer;
class CEntry;
class CFlash;
class CPreScan;
class CConfigTable;
class CDataPackage;
class CMpInfoManager;

// The flash model of the identified flash.
class IFlashModelLink {
 public:
  virtual ~IFlashModelLink() = default;
  virtual CFlash* GetFlash() = 0;
  virtual int GetChipCount() const = 0;
  virtual int GetTotalBlocks() const = 0;
  virtual int GetPageMaskBytes() const = 0;
  virtual int GetSectorMaskBytes() const = 0;
  virtual bool IsBlockValid(int block) const = 0;
  // Global plane index of a physical block (plane mapping without binding).
  virtual int GetPlaneIndex(int block) const = 0;
  // The stored page mask of `index` into GetPageMaskBytes() bytes; false
  // when none is stored.
  virtual bool LoadPageMaskSetting(int index, uint8_t* mask) const = 0;
};

// The pre-scan result of a run or of the production record.
class IPreScanLink {
 public:
  virtual ~IPreScanLink() = default;
  virtual CPreScan* GetPreScan() = 0;
  // 1 = results per page, 2 = results per block.
  virtual int GetResultKind() const = 0;
  virtual bool IsWordLineMode() const = 0;
  // Allowed error bits of a global plane. `half` 0 takes the ECC level of
  // the plane's frame layout, 1 the level of its 512-byte-frame layout (the
  // high byte of the ECC word, which the analyzer calls its SLC level): the
  // 512-byte half of a two-mode scan buffer is judged by it.
  virtual int GetPlaneErrorLimit(int plane, int half) const = 0;
  // Stores or loads the result (the archive's direction); false when a load failed.
  virtual bool Serialize(CArchive& archive, uint16_t version) = 0;
  // What the device scan reads of the result: the read mode (1, 2 or 3),
  // the normal-mode bad-column analyzer (null: none) and the bind shifts.
  virtual int GetReadMode() const { return 0; }
  // The sector mode the data package chose after scanning both (mode 3).
  virtual void SetReadMode(int /*mode*/) {}
  virtual CBadColumnAnalyzer* GetBadColumnAnalyzer() { return nullptr; }
  virtual void GetBindShifts(int* plane, int* bank, int* chip) const { *plane = *bank = *chip = 0; }

  // What capacity planning reads of the result. Masks are the flash model's
  // mask lengths; null means none was found.
  // The planes that were analysed (plane-mask bytes); null: every plane.
  virtual const uint8_t* GetPlaneBitmap() const { return nullptr; }
  // A plane's page mask (kind 0 normal, 1 SLC) and sector mask.
  virtual const uint8_t* GetPageMask(int /*plane*/, int /*kind*/) const { return nullptr; }
  virtual const uint8_t* GetSectorMask(int /*plane*/) const { return nullptr; }
  // ECC parity bytes of a plane (half as above).
  virtual int GetPlaneEccBytes(int /*plane*/, int /*half*/) const { return 0; }
  // The limit with the SLC factor rule applied.
  virtual int GetPlaneErrorLimitSingle(int plane, int half) const { return GetPlaneErrorLimit(plane, half); }
  virtual bool IsSlcFallback() const { return false; }
  // Grade 0 to 79 of the pre-scan's capacity, 255 for none.
  virtual int GetCapacityBin() const { return 255; }
  // The per-plane read-retry entry; planning clears it (0) for planes whose
  // page mask came from a stored setting.
  virtual void SetPlaneRetry(int /*plane*/, int /*value*/) {}
};

// The run's configuration record.
class IConfigRecordLink {
 public:
  virtual ~IConfigRecordLink() = default;
  virtual CConfigTable* GetConfigTable() = 0;
  static constexpr int kNandParamBytes = 64;
  static constexpr int kTailOffset = 128;
  static constexpr int kTailBytes = 384;
  // The 64-byte NAND parameter part, byte-swapped for the device.
  virtual void GetNandParam(uint8_t out[kNandParamBytes]) const = 0;
  // The same part for a flat geometry (one bank a chip, one plane a bank);
  // false when the record cannot give it.
  virtual bool GetFlatNandParam(uint8_t /*out*/[kNandParamBytes]) const { return false; }
  // Bytes 128 to 511 of the record (kTailBytes).
  virtual const uint8_t* GetTail() const = 0;
  // Builds the record again from the entry's current settings (after a step
  // changed the flash setting); false when it cannot be built.
  virtual bool Rebuild() { return false; }
};

// The data package and the final collsets of its planner.
class IDataPackageLink {
 public:
  virtual ~IDataPackageLink() = default;
  virtual CDataPackage* GetDataPackage() = 0;
  virtual int GetCollsetCount() const = 0;
  // True when collset 0 is set apart; consumers then start at collset 1.
  virtual bool HasFirstCollsetInfo() const = 0;
  // Masks of a final collset (the flash model's page- and sector-mask bytes).
  virtual const uint8_t* GetCollsetPageMask(int index) const = 0;
  virtual const uint8_t* GetCollsetSectorMask(int index) const = 0;
  // Stores or loads the collsets; false when a load failed.
  virtual bool SerializeCollsets(CArchive& archive) = 0;
  // What disk formatting needs of the package: the sectors of disk `index`
  // in the USB-information table's layout (0 outside it), and the LUN
  // change (LUN `lun` shows disk `disk`; 1 ok, 0 or -1 failed).
  virtual uint32_t GetUsbInfo(int /*index*/) const { return 0; }
  virtual int DownloadDiskInfo(int /*lun*/, int /*disk*/, int /*clearProtection*/, int /*withRefresh*/) { return 0; }
};

// The production record kept on the flash.
class IProductionRecordLink {
 public:
  virtual ~IProductionRecordLink() = default;
  virtual CMpInfoManager* GetMpInfoManager() = 0;
  // Packs the entry's current state into the record.
  virtual int Pack() = 0;
  // The record's schema version.
  virtual int GetSchema() const = 0;
};

// How the entry makes a layer's object for itself. The layers fill these in
// when the engine starts (tests give their own); an empty builder means the
// layer is not there and the service that needs it fails.
struct EntryLayerBuilders {
  std::function<std::unique_ptr<IPreScanLink>(CEntry&)> newPreScan;
  std::function<std::unique_ptr<IDataPackageLink>(CEntry&)> newDataPackage;
  std::function<std::unique_ptr<IProductionRecordLink>(CEntry&)> newMpInfoManager;
  // The read-retry data of the entry's flash: a 4-byte head, the SLC
  // definition, the definition and further data. Returns the size, or a
  // negative value when it cannot be built.
  std::function<int(CEntry&, std::vector<uint8_t>& data, int option)> buildRetryData;
  // Reads the production record from the drive's flash into `record`;
  // its length, or 0 or less when it cannot be read.
  std::function<int(CEntry&, std::vector<uint8_t>& record)> readMpInfo;
  // The seed and extension-seed count of the entry's random-seed table.
  std::function<int(CEntry&)> randomSeedCount;
};

// The process-wide builders; set once at start, before any entry uses them.
EntryLayerBuilders& GetEntryLayerBuilders();
