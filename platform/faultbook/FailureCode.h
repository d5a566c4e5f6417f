// The failure codes of a production run and their texts. A run records one
// code on its CErrorEx (the latest wins) and reports it with the end
// callback; the codes are numbers callers and stored results rely on.
#pragma once

enum class FailureCode : int {
  None = 0,
  VendorCommandFailed = 2,
  PackageOrScanFailed = 3,
  RecordUnreadable = 4,
  SystemTablesNotWritten = 5,
  FormattingFailed = 6,
  IdentificationFailed = 7,
  StoppedByUser = 8,
  // The controller refused a download (wrong password); also the code of a
  // failed run that recorded no other.
  DownloadRefused = 9,
  // A controller code file was unreadable, or the pre-scan's write check
  // left no chip usable.
  CodeFileOrNoChip = 10,
  // The variant library's code for a run that an exception ended.
  RunRaisedException = 11,
  NewerRecord = 12,
  FlashNotListed = 13,
};

constexpr int Code(FailureCode failure) { return static_cast<int>(failure); }

struct FailureCodeText {
  FailureCode code;
  const char* text;
};

inline constexpr FailureCodeText kFailureCodeTexts[] = {
    {FailureCode::None, "No error"},
    {FailureCode::VendorCommandFailed, "Vendor command failed"},
    {FailureCode::PackageOrScanFailed, "Data package or scan failed"},
    {FailureCode::RecordUnreadable, "Production record unreadable"},
    {FailureCode::SystemTablesNotWritten, "System tables not written"},
    {FailureCode::FormattingFailed, "Formatting failed"},
    {FailureCode::IdentificationFailed, "Identification failed"},
    {FailureCode::StoppedByUser, "Stopped by the user"},
    {FailureCode::DownloadRefused, "The controller refused a download"},
    {FailureCode::CodeFileOrNoChip, "Controller code file unreadable or no chip usable"},
    {FailureCode::RunRaisedException, "The production run raised an exception"},
    {FailureCode::NewerRecord, "Production record of a newer version"},
    {FailureCode::FlashNotListed, "Flash id not in the flash list"},
};
