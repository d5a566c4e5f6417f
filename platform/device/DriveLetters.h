// The process-wide virtual drive-letter table C..Z. A letter is bound to the
// volume name of a unit of a claimed drive (never to a host disk); the table
// replaces the system's mount points for the engine. Thread-safe.
#pragma once
#include <string>

namespace device {

class DriveLetters {
 public:
  static constexpr char kFirst = 'C';
  static constexpr char kLast = 'Z';

  // Binds a free letter; false for a letter outside C..Z, an empty volume, or
  // a letter bound to another volume. Binding the same volume again is true.
  static bool Bind(char letter, const std::string& volume);
  // False when the letter was not bound.
  static bool Unbind(char letter);
  // The bound volume, empty when none.
  static std::string VolumeOf(char letter);
  // The first free letter from C to Z; 0 when all are bound.
  static char FirstFree();
  static void Clear();
};

}  // namespace device
