/*
 * Copies a folder onto a volume, extracts a volume into a folder, and checks that one folder tree
 * is contained in another. The two transfers pick the FAT, exFAT or NTFS routine by the volume's
 * kind and pass on its result. SameTree walks the source, looks up the counterpart of each folder
 * and regular file in the copy, and has SameFile compare the contents.
 */
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/format/Operations.h"

namespace format {
namespace fs = std::filesystem;

bool CopyFolderIn(ISectorTarget& target, const VolumeInfo& volume, const std::string& source, std::string* error) {
  error->clear();
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    *error = "no folder " + source;
    return false;
  }
  switch (volume.kind) {
    case FsKind::Fat12:
    case FsKind::Fat16:
    case FsKind::Fat32: return FatCopyIn(target, volume, source, error);
    case FsKind::ExFat: return ExFatCopyIn(target, volume, source, error);
    case FsKind::Ntfs: return NtfsCopyIn(target, volume, source, error);
  }
  return false;
}

bool ExtractTree(ISectorTarget& target, const VolumeInfo& volume, const std::string& destination, std::string* error) {
  error->clear();
  std::error_code ec;
  fs::create_directories(destination, ec);
  switch (volume.kind) {
    case FsKind::Fat12:
    case FsKind::Fat16:
    case FsKind::Fat32: return FatExtract(target, volume, destination, error);
    case FsKind::ExFat: return ExFatExtract(target, volume, destination, error);
    case FsKind::Ntfs: return NtfsExtract(target, volume, destination, error);
  }
  return false;
}

namespace {

bool SameFile(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    // Files of equal length end here: the short last read puts both streams in a failed state, so
    // the next round reads 0 bytes from each.
    if (fa.gcount() == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
}

}  // namespace

// The comparison goes one way: entries that exist just in the copy are not reported, and source
// entries that are neither folder nor regular file are skipped.
bool SameTree(const std::string& source, const std::string& copy, std::string* error) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = fs::relative(it->path(), source, ec);
    const fs::path other = fs::path(copy) / relative;
    if (it->is_directory(ec)) {
      if (!fs::is_directory(other, ec)) {
        *error = "folder missing on the volume: " + relative.string();
        return false;
      }
    } else if (it->is_regular_file(ec)) {
      if (!fs::is_regular_file(other, ec) || !SameFile(it->path(), other)) {
        *error = "file differs on the volume: " + relative.string();
        return false;
      }
    }
  }
  // Each increment sets ec afresh, so an error left here comes from opening or advancing the walk,
  // not from a check in the loop body.
  if (ec) {
    *error = "cannot read " + source + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace format
