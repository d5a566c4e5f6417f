// FAT-family folders through mtools. mtools works on files, so the volume's
// used part (system area and the clusters in use) is read into a sparse
// snapshot image; after a copy the chunks that changed go back to the target.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/format/Build.h"
#include "platform/format/Operations.h"
#include "platform/format/Tools.h"

namespace format {
namespace {

// Sectors count from the volume's start on both sides, so the image begins with the volume's first
// sector even on a partitioned disk. Reads go in pieces of at most 128 sectors: 300 become 128,
// 128 and 44.
bool CopyToImage(ISectorTarget& t, const VolumeInfo& v, int fd, std::uint64_t first, std::uint64_t count,
                 std::string* error) {
  std::vector<std::uint8_t> buffer(std::size_t{128} * kSectorSize);
  while (count > 0) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 128));
    const TargetStatus s = ReadVolume(t, v, first, n, buffer.data());
    if (s != TargetStatus::Ok) {
      *error = "read at volume sector " + std::to_string(first) + ": " + StatusText(s);
      return false;
    }
    const std::size_t bytes = std::size_t{n} * kSectorSize;
    // A short write counts as a failure too, since the image would otherwise miss data.
    if (::pwrite(fd, buffer.data(), bytes, static_cast<off_t>(first * kSectorSize)) != static_cast<ssize_t>(bytes)) {
      *error = "cannot write the snapshot";
      return false;
    }
    first += n;
    count -= n;
  }
  return true;
}

bool Snapshot(ISectorTarget& t, const VolumeInfo& v, const std::string& image, std::string* error) {
  ClusterRunList used;
  if (!ClusterRuns(t, v, true, &used, error)) return false;
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The file gets the volume's full size at once; clusters that are not copied stay holes that
  // read as zeros and take no disk space.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(v.sectors * kSectorSize)) != 0) {
    if (fd >= 0) ::close(fd);
    *error = "cannot create the snapshot";
    return false;
  }
  // `dataStart` is relative to the volume here, and runs are pairs of first cluster and count,
  // counted from 0 at the data area. With dataStart 2048 and 8 sectors per cluster, run {3, 2} is
  // read from sector 2072 for 16 sectors.
  bool ok = CopyToImage(t, v, fd, 0, v.dataStart, error);
  // Runs of used clusters in one read each.
  for (std::size_t k = 0; ok && k < used.size(); ++k)
    ok = CopyToImage(t, v, fd, v.dataStart + used[k].first * v.clusterSectors, used[k].second * v.clusterSectors,
                     error);
  ::close(fd);
  return ok;
}

std::string ToolText(const ToolResult& r) {
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

bool FatCopyIn(ISectorTarget& target, const VolumeInfo& volume, const std::string& source, std::string* error) {
  // Slot 2 is filled with the image path once the work folder exists. -s copies folders with their
  // contents, -o replaces existing files without asking, and -Q stops at the first failed copy.
  std::vector<std::string> argv = {"mcopy", "-i", "", "-s", "-o", "-n", "-Q"};
  std::error_code ec;
  // Absolute paths begin with '/', so a file name starting with '-' is not taken for an option.
  for (const auto& entry : std::filesystem::directory_iterator(source, ec))
    argv.push_back(std::filesystem::absolute(entry.path()).string());
  // A folder that cannot be opened gives an empty loop, so without this test it would pass as
  // having nothing to copy.
  if (ec) {
    *error = "cannot read " + source;
    return false;
  }
  // 7 is the number of fixed arguments above and must change with them.
  if (argv.size() == 7) return true;  // nothing to copy
  argv.push_back("::/");
  WorkFolder work;
  if (!work.Ok()) {
    *error = "no temporary folder";
    return false;
  }
  const std::string image = work.File("snapshot.img");
  argv[2] = image;
  if (!Snapshot(target, volume, image, error)) return false;
  const ToolResult r = RunTool(argv);
  // mcopy has changed only the snapshot so far, so a failure here leaves the target as it was.
  if (r.exitCode != 0) {
    *error = "mcopy failed: " + ToolText(r);
    return false;
  }
  if (!WriteImageRegions(image, target, volume.start, 0, true, error)) return false;
  // Success is reported only after the sync, so a failure to flush the written data still reaches
  // the caller.
  const TargetStatus s = target.Sync();
  if (s != TargetStatus::Ok) {
    *error = std::string("sync: ") + StatusText(s);
    return false;
  }
  return true;
}

bool FatExtract(ISectorTarget& target, const VolumeInfo& volume, const std::string& destination, std::string* error) {
  WorkFolder work;
  if (!work.Ok()) {
    *error = "no temporary folder";
    return false;
  }
  const std::string image = work.File("snapshot.img");
  if (!Snapshot(target, volume, image, error)) return false;
  const ToolResult list = RunTool({"mdir", "-i", image, "-b", "::/"});
  if (list.exitCode != 0 || list.output.find_first_not_of(" \n") == std::string::npos) return true;  // empty root
  const ToolResult r = RunTool({"mcopy", "-i", image, "-s", "-n", "-Q", "-m", "::/*", destination + "/"});
  if (r.exitCode != 0) {
    *error = "mcopy failed: " + ToolText(r);
    return false;
  }
  return true;
}

}  // namespace format
