// The engine's object for one attached drive. This part holds the context
// services that every lower engine layer calls back into: the settings and
// flash-setting copies, port and drive letter, flash id and counts, the stop
// request and the run's error code and entries, the logs, the ECC and RAM
// budgets, the good-page and mask checks, the block order for scans, the
// plane list, the production mode of the record, the scan-state packing, and
// the downloads into the controller (EntryDownload.cpp). Opening,
// identification and port binding (engine/drive/) build on it, and the
// production flow and its threads on those.
//
// Used by one job thread at a time (the job turnstile); the services take no
// lock. Only the stop request is set from another thread, and the run's
// error object is read from the program's threads (ShareErrorEx).
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry/Callbacks.h"
#include "engine/entry/EntryLinks.h"
#include "engine/entry/JobTurnstile.h"
#include "platform/faultbook/FailureCode.h"

class CArchive;
class CDebugTest;
class CDevice;
class CErrorEx;
class CFlashList;
class CFlowControl;
class CIcControl;
class CLogFile;
class CPlaneAddressMapper;
class CProgressReporter;
class CScan;
struct CopyBackGroup;
struct DiskSetting;
struct FlashSetting;
struct UserSetting;

// Controller code files.
enum CodeKind : int {
  CODE_SCAN = 0,
  CODE_MP = 1,
  CODE_EXT = 2,
  CODE_EXT01 = 3,
  CODE_BOOT = 4,
};

class CEntry {
 public:
  // Controller RAM for table data at construction and after every reset.
  static constexpr int kDefaultRamBudget = 0x2F00;

  // Keeps both pointers (neither is owned) and copies the settings record;
  // without a record the copy starts zero-filled.
  explicit CEntry(UserSetting* setting = nullptr, CFlashList* flashList = nullptr);
  ~CEntry();
  CEntry(const CEntry&) = delete;
  CEntry& operator=(const CEntry&) = delete;

  // ---- accessors (no side effects)
  int GetIcVersion() const;  // -1 before a controller is attached
  int GetPortIndex() const { return m_portIndex; }
  uint8_t GetDriver() const { return m_driveLetter; }
  std::string GetFlashId() const { return m_flashId; }
  std::string GetFlashName() const { return m_flashName; }
  // The same texts, valid until the next identification.
  const char* GetFlashIdText() const { return m_flashId.c_str(); }
  const char* GetFlashNameText() const { return m_flashName.c_str(); }
  // The flash model's chip count when a model exists, else the ids read.
  int GetChipCount() const;
  UserSetting* GetUserSetting() const { return m_pUserSetting.get(); }
  UserSetting* GetCallerUserSetting() const { return m_pCallerUserSetting; }
  CFlashList* GetFlashList() const { return m_pFlashList; }
  FlashSetting* GetFlashSetting() const { return m_pFlashSetting.get(); }
  CFlash* GetFlash() const;
  CPreScan* GetPreScan() const;
  CConfigTable* GetConfigTable() const;
  CFlowControl* GetFlowControl() const { return m_pFlowControl.get(); }
  CDataPackage* GetDataPackage() const;
  CMpInfoManager* GetMpInfoManager() const;
  std::string GetSerialNumber() const { return m_serialNumber; }
  // The run's error object; null when no run made one. For the thread of
  // the run; other threads take a share of it (ShareErrorEx).
  CErrorEx* GetErrorEx() const;
  std::shared_ptr<CErrorEx> ShareErrorEx() const;
  CProgressReporter* GetProgress() const { return m_pProgress.get(); }
  CDevice* GetDevice() const { return m_pDevice.get(); }
  CIcControl* GetIcControl() const { return m_pIcControl.get(); }
  CLogFile* GetMpLog() const { return m_pMpLog.get(); }
  CLogFile* GetCodeLog() const { return m_pCodeLog.get(); }
  int GetRamBudget() const { return m_ramBudget; }
  // The controller RAM address right after the code area.
  int GetReservedRamAddress() const { return m_reservedRamAligned; }
  int IsLockPortOK() const { return m_lockPortOk; }
  int IsLoadTable() const { return m_loadTable; }
  // The logical plane of the system tables; 0xFFFF (-1) when none.
  uint16_t GetTablePlane() const { return m_tablePlane; }
  void SetTablePlane(uint16_t plane) { m_tablePlane = plane; }
  void SetFormatHint(int hint) { m_formatHint = hint; }
  int GetFormatHint() const { return m_formatHint; }
  void SetCapacity(uint32_t sectors) { m_capacity = sectors; }
  void SetRealCapacity(uint32_t sectors) { m_realCapacity = sectors; }
  // Capacity given to the drive and capacity found, in MB.
  uint32_t GetCapacity() const { return m_capacity >> 11; }
  uint32_t GetRealCapacity() const { return m_realCapacity >> 11; }
  // Capacity in MB of the flash setting's geometry and the chip count,
  // saturated at the 32-bit range; 0 without a flash setting or chips.
  uint32_t GetDefaultCapacity() const;

  // The layers above (identification, run set-up) fill these in.
  void SetPortIndex(int index) { m_portIndex = index; }
  void SetDriver(uint8_t letter) { m_driveLetter = letter; }
  void SetFlashId(std::string id) { m_flashId = std::move(id); }
  void SetFlashName(std::string name) { m_flashName = std::move(name); }
  void SetFlashIdCount(int count) { m_flashIdCount = count; }
  void SetFlashSetting(const FlashSetting& setting);
  void SetIcControl(std::unique_ptr<CIcControl> control);
  void SetFlash(std::unique_ptr<IFlashModelLink> flash) { m_pFlash = std::move(flash); }
  void SetPreScan(std::unique_ptr<IPreScanLink> preScan) { m_pPreScan = std::move(preScan); }
  void SetConfigTable(std::unique_ptr<IConfigRecordLink> config) { m_pConfigTable = std::move(config); }
  void SetDataPackage(std::unique_ptr<IDataPackageLink> package) { m_pDataPackage = std::move(package); }
  void SetMpInfoManager(std::unique_ptr<IProductionRecordLink> record) { m_pMpInfoManager = std::move(record); }
  void SetFlowControl(std::unique_ptr<CFlowControl> flow);
  void SetProgress(std::unique_ptr<CProgressReporter> progress);
  // Replaces the run's error object (null: none). A reader on another
  // thread that took a share keeps the old one until it lets go.
  void SetErrorEx(std::shared_ptr<CErrorEx> error);
  void SetSerialNumber(std::string serial) { m_serialNumber = std::move(serial); }
  void SetRamBudget(int bytes) { m_ramBudget = bytes; }
  // Controller RAM held for code; the next free address is its 4-byte multiple.
  void SetReservedRam(int bytes);
  void SetMpMode(uint8_t mode) { m_mpMode = mode; }
  void SetLoadTable(int load) { m_loadTable = load; }
  void SetEccLimits(std::vector<uint8_t> normal, std::vector<uint8_t> wordLine);
  // One page mask (the flash model's page-mask bytes) per block; empty: none.
  void SetGoodPageMap(std::vector<uint8_t> map) { m_pGoodPageMap = std::move(map); }
  const std::vector<uint8_t>& GetGoodPageMap() const { return m_pGoodPageMap; }
  void SetPlaneList(std::vector<int> planes) { m_planeList = std::move(planes); }
  void ClearPlaneList() { m_planeList.clear(); }
  IFlashModelLink* GetFlashLink() const { return m_pFlash.get(); }
  IPreScanLink* GetPreScanLink() const { return m_pPreScan.get(); }
  IConfigRecordLink* GetConfigLink() const { return m_pConfigTable.get(); }
  IDataPackageLink* GetDataPackageLink() const { return m_pDataPackage.get(); }
  IProductionRecordLink* GetMpInfoLink() const { return m_pMpInfoManager.get(); }

  // ---- state, stop and errors
  CJobTurnstile& GetJobTurnstile() { return m_hJobEvent; }
  // 2 when a stop was requested (and the run's error becomes 8), else 0.
  int IsStopRequested();
  void RequestStop() { m_state.fetch_or(kStateStop); }
  void ClearStop() { m_state.fetch_and(~kStateStop); }
  unsigned GetState() const { return m_state.load(); }
  // Records the run's error code (the latest wins); nothing outside a run.
  void SetError(FailureCode failure);

  // ---- logs
  // Creates the port's debug folder and its TableData/ and opens the MP and
  // code logs there when not open yet (the variant build keeps none). Before
  // this, LogMp and LogCode write nothing.
  void OpenLogs();

  // ---- budgets and checks
  // Allowed error bits of an ECC frame of `sectorsPerFrame` sectors.
  int GetEccBudget(int sectorsPerFrame) const;
  // 1 when the page's error count is within its plane's limit.
  int IsPageWithinEcc(unsigned page) const;
  // 1 when there is no good-page map or the page's bit is set in it.
  int IsGoodPage(unsigned page) const;
  // Blocks in ascending order of usable pages (ties in block order); every
  // block in natural order without a good-page map.
  void GetBlockOrder(std::vector<int>& out) const;
  // 1 when no page below "ValidPageOfBlock" is set in mask but clear in the
  // stored mask of `index`; 0 when none is stored.
  int IsMaskWithinDefault(const uint8_t* mask, int index) const;
  // 1 when the plane list is empty, starts with -1 or holds the plane.
  int IsPlaneListed(int plane) const;
  // The record's production mode, or with fromPackage the mode the final
  // collsets give: 0 a sector is missing, 1 a page is missing, 2 full.
  uint8_t GetMpMode(int fromPackage) const;
  // The entry's part of the production record: pre-scan result, good-page
  // map, collsets. 0 when the pre-scan result cannot be stored or loaded.
  int SerializeScanState(CArchive& archive, int version);
  // A new production record of the current state; 0 when that layer is absent.
  int CreateMpInfoManager();

  // ---- scan results and the block scans of a run (engine/drive/:
  // BlockScans.cpp, CopyBack.cpp, GoodPageMap.cpp)
  // The normal and SLC scan result buffers: one byte per unit of the
  // pre-scan's result kind, twice that when its read mode is 3; empty: none.
  // The data package changes them in place.
  const std::vector<uint8_t>& GetScanBuffer() const { return m_scanBuffer; }
  const std::vector<uint8_t>& GetSlcScanBuffer() const { return m_slcScanBuffer; }
  std::vector<uint8_t>& GetScanBuffer() { return m_scanBuffer; }
  std::vector<uint8_t>& GetSlcScanBuffer() { return m_slcScanBuffer; }
  void SetScanBuffer(std::vector<uint8_t> buffer) { m_scanBuffer = std::move(buffer); }
  void SetSlcScanBuffer(std::vector<uint8_t> buffer) { m_slcScanBuffer = std::move(buffer); }
  // The full block scan after the pre-scan: 0 with the result buffers and
  // the good-page map in place, -1 failed (an error entry says why).
  int ScanWithMode();
  // One write and one read pass over every bind group into `result`; 0 or -1.
  int ScanBindGroups(CScan& scan, std::vector<uint8_t>& result, int slc, int& passCounter,
                     std::vector<CopyBackGroup>& copyBack, std::vector<int>& excluded, uint16_t extra);
  // One group's scan with its copy-back blocks; 0 done (also when skipped), -1 failed.
  int WriteCopyBackBlocks(CScan& scan, int group, std::vector<uint8_t>& result, const uint8_t* pageMask,
                          std::vector<int>& blocks, std::vector<CopyBackGroup>& copyBack, int write);
  // The good-page map and plane list from a result buffer of `kind`.
  void BuildGoodPageMap(const std::vector<uint8_t>& result, int kind);
  // Clears the scan's mark (bit 7) of every used byte.
  void ClearPageMarks(std::vector<uint8_t>& result, int kind);
  // The scan result from the flow file's good blocks and masks: 1, or 0
  // when the flow lacks one of them or lists a block outside the flash.
  int GetGoodBlockInfo();

  // ---- downloads into the controller (EntryDownload.cpp)
  // 1 written, 0 failed, -1 refused by the controller (error 9 recorded).
  // Nothing to write (length 0) and lengths beyond 16 bits fail before
  // anything is sent.
  int DownloadBufferToRam(int space, uint16_t address, const void* data, int length, uint8_t flag,
                          CIcControl* control = nullptr);
  std::string GetCodeFileName(CodeKind kind, const std::string& family) const;
  int DownloadCode(CodeKind kind);
  int DownloadCodeFile(const std::string& path);
  int DownloadInitParams();
  int DownloadReadRetry(int parts, int slcBit, int option);
  int SetNoMedia(int noMedia, int mode);
  // Erases the blocks in groups of 128: by list (A5), or with scanStyle
  // through the scan code (A8 type 2 over the bound planes).
  int EraseBlocks(const int* blocks, int count, const CPlaneAddressMapper* mapper, int scanStyle);
  // The same with the bind count given directly (block numbers as the
  // controller takes them).
  int EraseBlockList(const int* blocks, int count, int bindCount, int scanStyle);

  // ---- opening, identification and port binding (engine/drive/)
  // Opens the drive by letter (path null) or by interface path, decides the
  // controller, prepares it and binds the port by the settings' LockType.
  // 1 opened and bound; 0 otherwise, and the entry holds no controller.
  int Open(uint8_t driveLetter, const char* path);
  // Controller type 0 to 4 of a 1,024-byte identity block; -1 when unknown
  // or when the "chipY 2015" kind cannot be told apart.
  int IdentifyIc(const uint8_t* identity);
  // Chip information, no-medium switch, code and AB; 1 ok, 0 failed.
  int PrepareController();
  // Flash ids, flash setting, flash model, production code and the record's
  // capacity and modes. 1 identified (also with no known flash name), 0
  // failed, -1 a command of the record check failed.
  int Identify();
  // The chip count (a power of two, 0 for no chip) with the flash-id text
  // (the listed section name, else chip enable 0's 32 hex digits) and the
  // 160 bytes of chip information; -1 when A1 failed.
  int ReadFlashIds(std::string& idText, uint8_t* chipInfo, int reRead);
  // The interface path of the opened device (empty before).
  std::string GetLinkName() const;
  // Sets the port index; the port-lock flag becomes 1 when it did not change.
  void SetIndex(int index);
  // The "Board order" binding computed again, not stored.
  int GetNextPortIndex();
  uint8_t GetUsbSpeed() const { return m_usbSpeed; }
  int IsMPComplete() const { return m_mpComplete; }
  void SetMPComplete(int complete) { m_mpComplete = complete; }
  int IsRecordPresent() const { return m_bootTableFound; }
  // The multi-bind byte of the production record on the flash.
  uint8_t GetMultiBind() const { return m_seedOptimize; }
  const uint8_t* GetChipInfo() const { return m_chipInfo; }
  static constexpr int kChipInfoBytes = 160;

  // ---- jobs (engine/drive/EntryJobs.cpp): each runs on a thread of the
  // entry, one at a time (the job turnstile); the state bits say which may
  // start. The entry's destructor stops and joins them; it must not run on
  // one of them.
  // 1 started; 0 refused (no flash name, or a state bit is set).
  int Start();
  // Asks a running run to stop; always cuts short the device's waits.
  void Stop();
  // Starts the eject job unless one runs.
  void Eject();
  // 1 started, 0 busy.
  int Refresh(int mode);
  uint32_t GetMpTime() const;  // ms of the last run that passed
  void RegisterProc(ProgressCallback progress, MpEndCallback mpEnd, EjectEndCallback ejectEnd,
                    RefreshEndCallback refreshEnd);
  // 1 when the finished drive qualifies as SSD grade.
  int CheckSsd();
  // The generic build produces every controller.
  int IsCanProduct() const { return 1; }
  // The body of a production run: 0 passed, -1 failed (the code is on the
  // run's error object).
  int RunMp();
  // The production modes (engine/drive/EntryModes.cpp), each 0 done or -1
  // failed with its error entry (and code where the mode has one).
  // Mode "Factory scan": code, pre-scan from the flow, factory marks,
  // serial number and data package.
  int RunFactoryScan();
  // Mode "Stand scan": every block erased, pre-scan, full scan, package,
  // with the SLC and page-mask recycling retries.
  int RunStandScan();
  // Mode "High scan": the production record (flash or debug file) instead
  // of a scan.
  int RunHighScan();
  // Mode "Clear + Factory scan": every block erased, then the factory scan.
  int RunClearFactoryScan();
  // Mode "Clear": the production code and the controller's parameters, then
  // every block erased.
  int RunClear();
  // The read-retry test the flow file asks for, in place of a production.
  int RunRetryTest();
  // The read-retry post-step: best retry entries per plane from real pages
  // of the planned collsets. 0 (also with nothing to do), -1 the test failed.
  int FindBestRetryPerPlane();
  // The run's flow file (flow/flowN.xml of the port).
  void OpenFlow();
  // Erases every valid block, plane by plane in batches of 128. A plane whose
  // erase status shows it stuck is left (and its bit cleared in the bitmap
  // when one is given). 1 done, 0 a command failed (error 2).
  int EraseAllBlocks(uint8_t* planeBitmap);
  // The reserved controller RAM (8,192 bytes for every controller type).
  int InitRamLayout();
  // The RAM budget left for the bad-column table, also stored.
  int CalcRamBudget();

  // Copies a whole settings record over the entry's copy.
  void ResetUserSetting(const UserSetting& setting);

  // ---- drive texts (engine/drive/EntryTexts.cpp); none means "write
  // nothing" into the caller's buffer.
  // The run's error report; none without an error object.
  std::optional<std::string> GetFullErrorMsg() const;
  std::string GetDetailInfo() const;
  // The production record read back from the flash; none without a flash model.
  std::optional<std::string> GetMpInfoStr();
  std::string GetSucceedText() const;
  // The controller version words; none without a controller.
  std::optional<std::string> GetIcVersionStr() const;

  // ---- e-fuse mark and engineering commands of the exported handle (the
  // engineering commands are not in this build yet: Test does nothing).
  // The multi-bind byte of the production record.
  int IsSeedOptimize() const;
  // Marks the controller as failed in its e-fuse record (CEfuse::MarkBad):
  // 1 marked, 0 a record of another kind is burned, -1 I/O failure or a job
  // of the drive runs (refused).
  int WriteBadEfuse();
  void Test(int argc, char** argv, TestProgressCallback progress);

  // ---- disks (engine/drive/DiskFormat.cpp)
  // Gives the drive its disks after the system tables: 0 done (warnings 2
  // to 4 may be set on the run's error object), -1 failed (error entries
  // added; the run reports error 6).
  int FormatDisks();
  // 1 done, 0 done with a warning, -1 failed.
  int FormatDisk(int disk, uint32_t sectors, const DiskSetting& record);
  // 1 done, 0 not ready or no drive letter, -1 failed. bootImage -1 is none;
  // bootStyle 1 XP, 2 WIN7, else DOS.
  int FormatVolume(int disk, uint32_t sectors, const std::string& label, int fileSystem, int bootImage,
                   int bootStyle, int copyRequired);
  // Writes the login block of `password` (UTF-8): 1 verified, 0 the
  // read-back differs, -1 I/O failure.
  int SetLoginPassword(const std::string& password);
  // Writes a file to the disk on LUN 0 from `firstSector` and verifies it:
  // 1 written and verified, 0 otherwise.
  int WriteFileToFlash(const std::string& path, uint32_t firstSector);
  // 0 when the read/write check is off, else -1 (the check runs on).
  int RunH2TestAfterMp();
  // The read/write check's result (context = the entry).
  static void H2TestResultCallback(void* entry, const char* text1, const char* text2, const char* result);

  static constexpr unsigned kStateRunning = 1;
  static constexpr unsigned kStateStop = 2;
  static constexpr unsigned kStateEject = 4;

 private:
  std::unique_ptr<CLogFile> m_pMpLog;
  std::unique_ptr<CLogFile> m_pCodeLog;
  CJobTurnstile m_hJobEvent;
  int m_reservedRamAligned = 0;
  int m_reservedRam = 0;
  int m_ramBudget = kDefaultRamBudget;
  int m_refreshResult = 0;
  std::atomic<int> m_mpComplete{0};
  uint8_t m_usbSpeed = 2;
  int m_portIndex = -1;
  uint8_t m_driveLetter = 255;
  std::string m_flashId;
  std::string m_flashName;
  int m_flashIdCount = 0;
  uint8_t m_chipInfo[kChipInfoBytes] = {};
  // Taken on the caller's thread (start) and the job's (end), read on either.
  std::atomic<uint64_t> m_startTick{0};
  std::atomic<uint64_t> m_endTick{0};
  std::atomic<unsigned> m_state{0};  // bit 0 running, 1 stop requested, 2 eject running
  std::unique_ptr<CDevice> m_pDevice;
  std::unique_ptr<CIcControl> m_pIcControl;
  std::unique_ptr<IFlashModelLink> m_pFlash;
  uint32_t m_capacity = 0;      // sectors
  uint32_t m_realCapacity = 0;  // sectors
  mutable std::mutex m_errorLock;  // guards the pointer, not the object
  std::shared_ptr<CErrorEx> m_pErrorEx;
  std::unique_ptr<CFlowControl> m_pFlowControl;
  std::unique_ptr<IConfigRecordLink> m_pConfigTable;
  std::unique_ptr<IPreScanLink> m_pPreScan;
  std::unique_ptr<IDataPackageLink> m_pDataPackage;
  std::string m_serialNumber;
  std::string m_h2TestText1;
  std::string m_h2TestText2;
  std::string m_h2TestText3;
  int m_lockPortOk = 1;
  int m_refreshMode = 0;
  int m_bootTableFound = 0;
  int m_formatHint = 0;
  int m_flowState = 0;
  int m_loadTable = 0;
  uint8_t m_seedOptimize = 0;
  uint8_t m_mpMode = 255;
  std::vector<uint8_t> m_pEccLimitWordLine;  // allowed errors per absolute page; empty: none
  std::vector<uint8_t> m_pEccLimit;
  std::unique_ptr<IProductionRecordLink> m_pMpInfoManager;
  std::unique_ptr<CProgressReporter> m_pProgress;
  CDebugTest* m_pDebugTest = nullptr;
  std::vector<uint8_t> m_pGoodPageMap;
  std::vector<uint8_t> m_scanBuffer;
  std::vector<uint8_t> m_slcScanBuffer;
  uint16_t m_tablePlane = 0xFFFF;
  std::vector<int> m_planeList;
  std::unique_ptr<UserSetting> m_pUserSetting;
  UserSetting* m_pCallerUserSetting;
  CFlashList* m_pFlashList;
  std::unique_ptr<FlashSetting> m_pFlashSetting;
  ProgressCallback m_pfnProgress = nullptr;
  MpEndCallback m_pfnMpEnd = nullptr;
  EjectEndCallback m_pfnEjectEnd = nullptr;
  RefreshEndCallback m_pfnRefreshEnd = nullptr;

  // Job threads: declared last, so they are stopped and joined before any
  // other member goes.
  void ResetForJob();
  void MpThread();
  void EjectThread();
  void RefreshThread();
  void WaitFailurePause();
  // Inside a catch handler: the job's failure with the exception's text.
  void RecordJobException(const char* location) noexcept;
  // The end of a production run: its two callbacks (passed or failed).
  void ReportRunEnd(bool passed);
  // The head of every mode but "High scan": production code, no-medium,
  // reserved RAM address, controller parameters. 0 or -1.
  int PrepareCode(const char* downloadMessage);
  int DownloadReservedAddress();
  int FactoryScan();
  // Modes 0 and 3 after their head: pre-scan from the flow, factory marks,
  // serial number, package, post-step.
  int FactoryScanMode();
  void MakeSerialNumber();
  // Creates and processes the package; 0, or -1 with code 3.
  int ProcessPackage(int resultKind, int line);
  int ScanStep();
  int RecycleStandScan();
  int ReadRecordForHighScan(std::vector<uint8_t>& record);
  int ApplyRecord(std::vector<uint8_t>& record, bool fromFlash);
  int WriteTables();
  std::atomic<bool> m_shuttingDown{false};
  struct JobThreads {
    explicit JobThreads(CEntry* owner) : entry(owner) {}
    ~JobThreads();
    // Starts `body` on `slot`, after the thread that held it has ended.
    void Launch(std::thread& slot, void (CEntry::*body)());
    CEntry* entry;
    std::mutex lock;
    std::thread mp, eject, refresh;
  };
  JobThreads m_jobs{this};
};

// Adds one detail entry (location such as ".\\Entry:1390", and the formatted
// message) to the run's error object; nothing happens outside a run. An
// empty message is added as none.
void AddEntryError(CEntry* entry, const std::string& location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
