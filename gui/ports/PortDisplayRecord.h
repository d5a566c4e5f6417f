// One change of one port panel, and the rules that build it for each event
// of a drive: pure functions of the drive's snapshot, the settings and the
// string table, so the worker builds records without touching a window.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "gui/ports/EngineApi.h"

struct UserSetting;

namespace ports {

// Colours as 0x00BBGGRR.
namespace colour {
inline constexpr std::uint32_t kRed = 0x0000FF;
inline constexpr std::uint32_t kGrey = 0x808080;
inline constexpr std::uint32_t kSilver = 0xC0C0C0;
inline constexpr std::uint32_t kDarkGreen = 0x004000;
inline constexpr std::uint32_t kDarkRed = 0x000080;
inline constexpr std::uint32_t kBlue = 0xDC0000;
inline constexpr std::uint32_t kTeal = 0x9E8703;
inline constexpr std::uint32_t kViolet = 0xFF0080;
inline constexpr std::uint32_t kBlack = 0;
}  // namespace colour

enum RecordKind : int { kUpdate = 0, kAttached = 1, kRemoved = 2, kLetterChanged = 3 };

// Texts are cut to the panel's limits (1,023 and 63 UTF-16 units); an empty
// text leaves the panel's line as it was.
inline constexpr std::size_t kFlashTextUnits = 1024;
inline constexpr std::size_t kStateTextUnits = 64;

struct PortDisplayRecord {
  int port = 0;
  std::string flashText;
  std::string stateText;
  bool percentValid = false;
  int percent = 0;
  bool backgroundValid = false;
  std::uint32_t background = 0;
  unsigned char driveLetter = 0;  // 0 or 255 leaves the button's text
  std::uint32_t flashColour = colour::kBlack;
  int kind = kUpdate;
  std::uint32_t stateColour = colour::kBlack;
};

// What the rules read besides the drive.
struct RecordContext {
  const UserSetting* setting = nullptr;
  bool showFixedCap = false;      // config/UIConfig.ini [Config] ShowFixedCap
  std::uint32_t buttonFace = 0xF0F0F0;  // taken on the window's thread
  std::function<std::string(unsigned id)> text;  // the string table
};

PortDisplayRecord AttachedRecord(int port, const EntrySnapshot& drive, const RecordContext& ctx, int engineIndex,
                                 unsigned char driveLetter);
PortDisplayRecord RefreshedRecord(int port, const EntrySnapshot& drive, const RecordContext& ctx);
PortDisplayRecord LetterChangedRecord(int port, unsigned char driveLetter);
PortDisplayRecord StartedRecord(int port, const RecordContext& ctx);
PortDisplayRecord ProgressRecord(int port, int percent);
PortDisplayRecord PassRecord(int port, const EntrySnapshot& drive, std::uint32_t capacityMb, bool ssd,
                             const RecordContext& ctx);
PortDisplayRecord ClearedRecord(int port, const EntrySnapshot& drive, const RecordContext& ctx);
PortDisplayRecord FailRecord(int port, int errorCode, const RecordContext& ctx);
PortDisplayRecord RemovedRecord(int port);

// "hh:mm:ss" of a run time in milliseconds (hours not wrapped).
std::string RunTimeText(std::uint32_t ms);

// The text cut to fit `units` UTF-16 units with its terminator, never inside
// a character.
std::string CutToUnits(const std::string& utf8, std::size_t units);

}  // namespace ports
