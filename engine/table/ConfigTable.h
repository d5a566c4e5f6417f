// The configuration record the controller firmware reads: a 512-byte block
// (flash identity, NAND parameter block, capacities, seed address, page-mask
// settings), then with UpdateLba the disk count, the start LBAs and one
// 256-byte entry per disk (128-byte disk entry and its A-page mask).
//
// Every field is filled in host order; SwapRecord turns the listed
// multi-byte fields big-endian for the device. NandFlashFlag (offset 20) and
// the flag word of each disk entry (offset 48) stay little-endian.
//
// The record is built from plain inputs: the entry's settings and flash
// model answers (ConfigRecordSource) and, for the LBAs, the final collsets
// and partitions (ConfigLbaInput) that the data package fills in.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/settings/FlashSetting.h"
#include "engine/settings/UserSetting.h"

class CEntry;

struct ConfigRecordSource {
  FlashSetting flash{};
  UserSetting* user = nullptr;  // read only
  std::string flashId;          // hex text, two digits a byte
  uint8_t chipInfo8 = 0;        // chip-enable mask
  uint8_t chipInfo9 = 0;
  bool retryType23 = false;
  bool toggleFlash = false;
  int wordLinePages = 0;  // the flash model's word-line count without a mask
  // Page-mask settings by index (0-3); an empty vector: none stored.
  std::vector<uint8_t> pageMaskSettings[4];
  uint8_t cellRetryRegs[3] = {};  // of "ReadRetry_<ReadRetryNum>"; zeros without
};

// One disk (final collset) as the LBAs and the disk entry need it.
struct ConfigDiskInput {
  uint32_t goodSectorsPerPage = 0;
  uint32_t goodPages = 0;
  uint32_t goodAPages = 0;
  uint32_t bind = 1;
  uint16_t planeAddressMask = 0;
  bool wordLine = false;
  bool slc = false;
  int blockInfoSize = 0;
  int eccParityBytes = 0;  // of the collset's first plane
  uint32_t zoneBlocks = 0;          // size of the partition's zone list
  uint32_t zoneBlocksPerZone = 0;
  // Partition index blocks; with the second copy in pairs (main, second).
  std::vector<int> indexBlocks;
  bool aModeFlag = false;
  bool planeHasRetry = false;
  bool aMaskWithinDefault1 = false;
  bool pageMaskWithinDefault1 = false;
  bool pageMaskWithinDefault2 = false;
  std::vector<uint8_t> aPageMask;  // page-mask bytes of the flash
  uint32_t pageRowSectors = 0;     // sectors of one page row
};

struct ConfigLbaInput {
  uint32_t dataSectors = 0;  // of the partition manager
  bool firstCollsetApart = false;
  bool haveUsbInfo = false;
  uint32_t disk0Sectors = 0;  // disk 0 of the USB information layout
  uint32_t disk0GroupSectors = 0;  // sectors of one block group of collset 0
  uint16_t seedSpace = 0;
  int seedCount = 0;
  int extSeedCount = 0;
  bool transPage = false;
  bool sector1K = false;
  bool analyzerFlag = false;
  bool badColumnsAllValid = true;
  bool slcFallback = false;
  int icVersion = 0;
  int port = 0;
  std::vector<ConfigDiskInput> disks;
  // The first sector of a disk's data area (the formatting library's
  // ordinal 8 with layout flag 0 and no file-system name).
  std::function<uint32_t(uint32_t sectors, uint32_t unit)> dataStartSector;
};

class CConfigTable {
 public:
  static constexpr int kRecordBytes = 512;
  static constexpr int kEntryBytes = 128;
  static constexpr int kNandParamOffset = 20;
  static constexpr int kNandParamBytes = 64;

  explicit CConfigTable(CEntry* entry);
  virtual ~CConfigTable();
  CConfigTable(const CConfigTable&) = delete;
  CConfigTable& operator=(const CConfigTable&) = delete;

  // Fills bytes 0-511 from the entry (its settings, flash model and chip
  // information), keeping what only UpdateLba writes; 1 built, 0 when the
  // entry has no flash setting.
  virtual int Build();
  virtual int Alloc();
  virtual void SwapNandParam(uint8_t* record) const;
  // Completes the record and builds the full data (640 + 256 x disks).
  // 1; 0 when the data cannot be built (no disk entry would fit an index
  // block list, a page mask longer than its room).
  virtual int UpdateLba(const ConfigLbaInput& input);

  // The same from plain inputs (Build gathers them from the entry).
  int BuildFrom(const ConfigRecordSource& source);
  static ConfigRecordSource GatherSource(CEntry* entry);

  // Heap copy of the built data; returns the used length.
  int GetRecord(std::vector<uint8_t>& out) const;
  const uint8_t* GetData() const { return m_data.data(); }
  int GetUsedLength() const { return m_used; }
  // Swaps a copy of the built data in place for the device.
  static void SwapRecord(uint8_t* data, int length);
  static void SwapConfigEntry(uint8_t* entry);
  int GetNandParam(uint8_t* buffer, int length) const;
  int GetFlatNandParam(uint8_t* buffer, int length) const;
  int GetEntry(int i, uint8_t* out) const;
  int GetTail(int k, uint8_t* out) const;
  uint16_t GetSeedAddress() const;
  // Warning code set by the last UpdateLba (1: capacity below the fixed
  // capacity), 0 for none.
  int GetWarningCode() const { return m_warning; }
  uint32_t GetLba(int i) const { return i >= 0 && i < static_cast<int>(m_lbas.size()) ? m_lbas[i] : 0; }

 private:
  void BuildDiskEntry(const ConfigLbaInput& input, int i, uint8_t* out) const;

  int m_used = 0;
  CEntry* m_entry;
  std::vector<uint8_t> m_data;  // record, then the full data after UpdateLba
  uint8_t m_entryCount = 0;
  std::vector<uint32_t> m_lbas;
  std::vector<std::vector<uint8_t>> m_entries;
  ConfigRecordSource m_source;
  int m_warning = 0;
  int m_pageMaskBytes = 0;
};
