// The USB information table (kind 7): string, device and INQUIRY
// descriptors, the disks (sizes, starts, file-system offset values, types,
// LUNs, write protection) and the canned answers of a CD-ROM disk. Its
// update also settles the capacity: the data area, limited by the fixed
// capacity settings, split among the configured disks.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/table/TableObject.h"

struct UserSetting;

// What the disk layout needs of collset 0 and the partitions; the data
// package fills it from the collset manager and the partition manager.
struct UsbLayoutFacts {
  uint32_t dataSectors = 0;       // of the partition manager
  uint32_t blockSectors0 = 0;     // sectors of one block group of collset 0
  uint32_t pageSectors0 = 0;      // good sectors per page x bind of collset 0
  uint32_t goodPagesPerBlock0 = 0;
  bool firstCollsetApart = false;
  // Block sectors at a sector offset of the disk area (alignment of a later disk).
  std::function<uint32_t(uint32_t offset)> blockSectorsAt;
  // "BlockAlign" of the program's UIConfig.ini (default 1).
  int blockAlign = 1;
};

class CUsbInfoTable : public CTableObject {
 public:
  static constexpr int kDirectoryBytes = 82;
  static constexpr int kDiskBlockBytes = 52;
  static constexpr int kCdBlockBytes = 290;
  static constexpr int kMaxDisks = 3;  // the settings record holds three disks

  // settings: the entry's settings copy, which the warning-5 rebuild changes.
  CUsbInfoTable(CEntry* entry, ITableSite* site, UserSetting* settings);
  ~CUsbInfoTable() override;

  int AllocTable() override;
  int UpdateTable() override;

  void SetLayoutFacts(UsbLayoutFacts facts) { m_facts = std::move(facts); }
  void SetSerialNumber(std::string serial) { m_serial = std::move(serial); }
  // The data, 82 + items bytes, or -1 when the disks do not fit.
  int UpdateDiskCapacity(std::vector<uint8_t>& data);
  // Bytes of the items for the settings (no data built).
  int ItemsLength() const;

  uint32_t GetDiskEntry(int i) const { return i >= 0 && i < 4 ? m_diskSizes[i] : 0; }
  // The 52 bytes of directory bytes 30-81 in host order.
  void GetDiskBlock(uint8_t* out) const;
  static void SwapDiskBlock(uint8_t* block);
  uint32_t GetDataSectors() const { return m_dataSectors; }
  // The capacity given to the disks (the data area within the fixed-capacity rule).
  uint32_t GetCapacity() const { return m_capacity; }
  int GetWarningCode() const { return m_warning; }
  int GetUpgradedFlag() const { return m_upgraded; }

  // The CD-ROM answer block for an image of n 512-byte sectors; false
  // (block untouched) when the image is 100 minutes or longer, which the
  // block's minute fields cannot hold.
  static bool BuildCdBlock(uint32_t sectors, uint8_t* out);
  // A string descriptor of at most 126 characters (longer text is cut).
  static std::vector<uint8_t> StringDescriptor(const std::u16string& text);

 private:
  int CalcDiskSectors(uint32_t capacity, uint32_t* sizes);
  int LayoutDisks(uint32_t capacity, uint32_t* sizes, uint32_t* starts, uint16_t* values);
  // Size of disk 0's CD image in sectors rounded to 2048 bytes; -1 when missing.
  int64_t CdImageSectors() const;
  std::vector<uint8_t> BuildItems(uint32_t cdSectors) const;

  int m_upgraded = 0;
  uint32_t m_dataSectors = 0;
  uint32_t m_capacity = 0;
  uint32_t m_diskSizes[4] = {};
  uint8_t m_diskBlock[kDiskBlockBytes] = {};
  UserSetting* m_settings;
  UsbLayoutFacts m_facts;
  std::string m_serial;
  int m_warning = 0;
};

class CCollsetManager;

// The layout facts of collset 0 from the collset manager ("BlockAlign" and
// the data sectors are the caller's).
UsbLayoutFacts UsbLayoutFactsFrom(CCollsetManager& manager, uint32_t dataSectors, int blockAlign);
