// NTFS folders, label and free space through libntfs-3g, mounted straight on
// the target: the library's device operations read and write the target's
// sectors, so nothing is mounted in the system.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>


#include "platform/format/Operations.h"
#include "platform/text/Utf.h"

// Last: the library's headers define min and max as macros.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace format {
namespace {
namespace fs = std::filesystem;

// Reached by the device callbacks through d_private. Offsets the library passes are bytes from the
// start of the volume; `start` shifts them onto the target. `position` serves the seek, read and
// write calls, while pread and pwrite leave it alone.
struct DeviceState {
  ISectorTarget* target = nullptr;
  std::uint64_t start = 0;    // volume's first sector
  std::uint64_t sectors = 0;  // volume size
  s64 position = 0;
};

DeviceState* StateOf(struct ntfs_device* dev) { return static_cast<DeviceState*>(dev->d_private); }

// Byte-granular access over whole sectors (read, change, write back).
s64 Access(struct ntfs_device* dev, void* buf, s64 count, s64 offset, bool write) {
  DeviceState* st = StateOf(dev);
  const std::uint64_t size = st->sectors * kSectorSize;
  if (offset < 0 || count < 0) {
    errno = EINVAL;
    return -1;
  }
  // At or past the end nothing is transferred and 0 is returned, for writes as well; a request
  // that crosses the end is shortened to what fits.
  if (static_cast<std::uint64_t>(offset) >= size) return 0;
  count = std::min<s64>(count, static_cast<s64>(size - static_cast<std::uint64_t>(offset)));
  auto* bytes = static_cast<std::uint8_t*>(buf);
  // Bounce buffer of 128 sectors (64 KiB), the most that one round of the loop moves.
  std::vector<std::uint8_t> sector(std::size_t{128} * kSectorSize);
  s64 done = 0;
  while (done < count) {
    const std::uint64_t pos = static_cast<std::uint64_t>(offset + done);
    const std::uint64_t lba = pos / kSectorSize;
    const std::size_t inSector = pos % kSectorSize;
    // Example: 100 bytes at offset 1000 start in sector 1 at byte 488. The span is 588 bytes, so n
    // is 2 sectors and take is 100.
    const std::uint64_t spanBytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(count - done) + inSector, sector.size());
    const std::uint32_t n = static_cast<std::uint32_t>((spanBytes + kSectorSize - 1) / kSectorSize);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{n} * kSectorSize - inSector,
                                                                              static_cast<std::uint64_t>(count - done)));
    // A write that covers its sectors completely needs no read first. A partial one must read
    // them, or the bytes around the new data would be overwritten with leftovers in the buffer.
    const bool whole = inSector == 0 && take == std::size_t{n} * kSectorSize;
    if (!(write && whole) && st->target->Read(st->start + lba, n, sector.data()) != TargetStatus::Ok) {
      errno = EIO;
      // Bytes already moved are reported as a short count; -1 is returned only if the first round
      // fails.
      return done > 0 ? done : -1;
    }
    if (write) {
      std::memcpy(sector.data() + inSector, bytes + done, take);
      if (st->target->Write(st->start + lba, n, sector.data()) != TargetStatus::Ok) {
        errno = EIO;
        return done > 0 ? done : -1;
      }
    } else {
      std::memcpy(bytes + done, sector.data() + inSector, take);
    }
    done += static_cast<s64>(take);
  }
  return done;
}

int DevOpen(struct ntfs_device* dev, int flags) {
  // One open at a time: a second open before DevClose is refused with EBUSY.
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  // O_RDONLY is zero on Linux, so the access mode is masked out and compared instead of being
  // tested as a bit.
  if ((flags & O_ACCMODE) == O_RDONLY) NDevSetReadOnly(dev);
  NDevSetOpen(dev);
  return 0;
}
int DevClose(struct ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}
// Any resulting position is accepted here. Access later rejects a negative one with EINVAL and
// transfers nothing for one past the end.
s64 DevSeek(struct ntfs_device* dev, s64 offset, int whence) {
  DeviceState* st = StateOf(dev);
  switch (whence) {
    case SEEK_SET: st->position = offset; break;
    case SEEK_CUR: st->position += offset; break;
    case SEEK_END: st->position = static_cast<s64>(st->sectors * kSectorSize) + offset; break;
    default: errno = EINVAL; return -1;
  }
  return st->position;
}
s64 DevRead(struct ntfs_device* dev, void* buf, s64 count) {
  const s64 n = Access(dev, buf, count, StateOf(dev)->position, false);
  // Moves on by the bytes really transferred, so after a short read the next call continues where
  // this one stopped.
  if (n > 0) StateOf(dev)->position += n;
  return n;
}
s64 DevWrite(struct ntfs_device* dev, const void* buf, s64 count) {
  const s64 n = Access(dev, const_cast<void*>(buf), count, StateOf(dev)->position, true);
  if (n > 0) StateOf(dev)->position += n;
  return n;
}
s64 DevPread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) { return Access(dev, buf, count, offset, false); }
s64 DevPwrite(struct ntfs_device* dev, const void* buf, s64 count, s64 offset) {
  return Access(dev, const_cast<void*>(buf), count, offset, true);
}
int DevSync(struct ntfs_device* dev) { return StateOf(dev)->target->Sync() == TargetStatus::Ok ? 0 : (errno = EIO, -1); }
int DevStat(struct ntfs_device* dev, struct stat* buf) {
  std::memset(buf, 0, sizeof *buf);
  buf->st_mode = S_IFBLK;
  // The size is that of the volume, not of the whole disk, in line with the limit in Access.
  buf->st_size = static_cast<off_t>(StateOf(dev)->sectors * kSectorSize);
  return 0;
}
// ENOTTY is the usual answer for an unsupported request, so no device control ever reaches the
// target.
int DevIoctl(struct ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

// Initialised by position: the order must match the fields of the library's struct.
struct ntfs_device_operations kOps = {DevOpen, DevClose, DevSeek, DevRead, DevWrite,
                                      DevPread, DevPwrite, DevSync, DevStat, DevIoctl};

// Keeps a volume mounted for the lifetime of the object. The constructor reports failure through
// `error` and a null Volume(), which callers must test. The device holds the address of m_state,
// so the object has to stay in place while mounted.
class Mounted {
 public:
  Mounted(ISectorTarget& t, const VolumeInfo& v, bool write, std::string* error) {
    m_state.target = &t;
    m_state.start = v.start;
    m_state.sectors = v.sectors;
    struct ntfs_device* dev = ntfs_device_alloc("target", 0, &kOps, &m_state);
    if (dev == nullptr) {
      *error = "cannot set up the NTFS device";
      return;
    }
    m_vol = ntfs_device_mount(dev, write ? NTFS_MNT_NONE : NTFS_MNT_RDONLY);
    if (m_vol == nullptr) {
      *error = std::string("cannot open the NTFS volume: ") + std::strerror(errno);
      // After a failed mount the device still belongs to the caller; after a successful one
      // ntfs_umount releases it. The message is built first because freeing could change errno.
      ntfs_device_free(dev);
    }
  }
  ~Mounted() {
    // The result is dropped here, so code that writes calls Close() to learn whether the unmount
    // worked.
    if (m_vol != nullptr) ntfs_umount(m_vol, FALSE);
  }
  ntfs_volume* Volume() const { return m_vol; }
  // Unmounts now (writing everything back); false when that failed.
  bool Close() {
    ntfs_volume* v = m_vol;
    // Cleared before the unmount, so the destructor doesn't unmount a second time, even if this
    // attempt fails.
    m_vol = nullptr;
    return v == nullptr || ntfs_umount(v, FALSE) == 0;
  }

 private:
  DeviceState m_state;
  ntfs_volume* m_vol = nullptr;
};

// The result has no terminator; callers pass its size, which counts UTF-16 units. A character
// outside the basic plane counts as two.
std::vector<ntfschar> NameOf(const std::string& utf8) {
  const std::u16string u = text::ToUtf16(utf8);
  return std::vector<ntfschar>(u.begin(), u.end());  // little-endian host: ntfschar is the unit itself
}

bool WriteData(ntfs_inode* ni, const fs::path& host, std::string* error) {
  std::ifstream in(host, std::ios::binary);
  if (!in) {
    *error = "cannot read " + host.string();
    return false;
  }
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (na == nullptr) {
    *error = "no data stream for " + host.string();
    return false;
  }
  // Emptied first so that no old tail remains: 10 bytes written over a 100-byte file must leave
  // 10, not 100.
  if (na->data_size > 0 && ntfs_attr_truncate(na, 0) != 0) {
    ntfs_attr_close(na);
    *error = "cannot replace " + host.string() + " on the volume";
    return false;
  }
  std::vector<char> chunk(1 << 16);
  s64 offset = 0;
  bool ok = true;
  // A 100,000-byte file goes in as 65,536 and then 34,464 bytes; the short second read sets
  // end-of-file and ends the loop after its write. A file of exactly 65,536 bytes ends at the zero
  // count of the next read.
  while (ok && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const s64 n = in.gcount();
    if (n <= 0) break;
    ok = ntfs_attr_pwrite(na, offset, n, chunk.data()) == n;
    offset += n;
  }
  ntfs_attr_close(na);
  if (!ok) *error = "cannot write " + host.string() + " to the volume";
  return ok;
}

// Copies one folder level and calls itself for subfolders. `dir` stays open and belongs to the
// caller. The first failure ends the copy, leaving what was already written on the volume.
bool CopyInto(ntfs_inode* dir, const fs::path& folder, std::string* error) {
  std::error_code ec;
  std::vector<fs::directory_entry> items;
  for (const auto& item : fs::directory_iterator(folder, ec)) items.push_back(item);
  if (ec) {
    *error = "cannot read " + folder.string();
    return false;
  }
  // Sorted so that entries are created in the same order whatever order the host lists them in.
  std::sort(items.begin(), items.end());
  for (const auto& item : items) {
    const bool isDir = item.is_directory(ec);
    // Sockets, pipes and devices are skipped without an error. Symbolic links are judged by what
    // they point to.
    if (!isDir && !item.is_regular_file(ec)) continue;
    std::vector<ntfschar> name = NameOf(item.path().filename().string());
    // A name already there: a folder is merged, a file replaced (as mcopy does on FAT).
    const u64 existing = ntfs_inode_lookup_by_name(dir, name.data(), static_cast<int>(name.size()));
    ntfs_inode* ni = nullptr;
    // The lookup answers -1 when it has no match; otherwise the value is a file reference, from
    // which MREF takes the record number.
    if (existing != static_cast<u64>(-1)) {
      ni = ntfs_inode_open(dir->vol, MREF(existing));
      // A folder can't be merged into a file, nor a file replace a folder, so a mismatch of kinds
      // stops the copy.
      if (ni != nullptr && ((ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0) != isDir) {
        ntfs_inode_close(ni);
        *error = "on the volume as another kind: " + item.path().filename().string();
        return false;
      }
    } else {
      // The length is passed in eight bits, which fits the NTFS limit of 255 units per name.
      ni = ntfs_create(dir, const_cpu_to_le32(0), name.data(), static_cast<u8>(name.size()), isDir ? S_IFDIR : S_IFREG);
    }
    if (ni == nullptr) {
      *error = "cannot create " + item.path().string() + " on the volume";
      return false;
    }
    const bool ok = isDir ? CopyInto(ni, item.path(), error) : WriteData(ni, item.path(), error);
    // Closed "in dir": its name in the still-open parent is updated through the parent.
    if (ntfs_inode_close_in_dir(ni, dir) != 0 && ok) {
      *error = "cannot close " + item.path().string() + ": " + std::strerror(errno);
      return false;
    }
    // The inode has been closed by now in either case, so a failure below leaves none open on the
    // way up.
    if (!ok) return false;
  }
  return true;
}

struct Listed {
  std::string name;
  MFT_REF ref;
  unsigned type;
};

// Callback of ntfs_readdir; `context` is the item vector of ExtractDir, and returning 0 continues
// the listing.
int Collect(void* context, const ntfschar* name, const int length, const int nameType, const s64, const MFT_REF ref,
            const unsigned type) {
  // A DOS name is the short alias of a file that is also listed under its long name, so keeping it
  // would extract the file twice. Records below FILE_first_user are the file system's own metadata
  // files.
  if (nameType == FILE_NAME_DOS || MREF(ref) < FILE_first_user) return 0;
  const std::u16string u(reinterpret_cast<const char16_t*>(name), static_cast<std::size_t>(length));
  std::string utf8 = text::ToUtf8(u);
  if (utf8 == "." || utf8 == "..") return 0;
  static_cast<std::vector<Listed>*>(context)->push_back({std::move(utf8), ref, type});
  return 0;
}

// Writes one folder's entries below `to` and recurses into subfolders. The root is depth 0, and a
// folder at depth 65 is refused, which bounds the recursion.
bool ExtractDir(ntfs_volume* vol, ntfs_inode* dir, const fs::path& to, std::string* error, int depth = 0) {
  if (depth > 64) {
    *error = "folders nested too deep";
    return false;
  }
  std::vector<Listed> items;
  s64 pos = 0;
  // The listing is completed before any entry is opened, so the directory walk and the extraction
  // don't overlap.
  if (ntfs_readdir(dir, &pos, &items, Collect) != 0) {
    *error = "cannot list a folder of the volume";
    return false;
  }
  for (const Listed& item : items) {
    // A slash would be taken as a path separator, and a leading one would make the `/` operator
    // below discard `to` altogether.
    if (item.name.find('/') != std::string::npos) {
      *error = "bad name on the volume";
      return false;
    }
    ntfs_inode* ni = ntfs_inode_open(vol, MREF(item.ref));
    if (ni == nullptr) {
      *error = "cannot open " + item.name + " on the volume";
      return false;
    }
    bool ok = true;
    const fs::path path = to / item.name;
    if (item.type == NTFS_DT_DIR) {
      std::error_code ec;
      fs::create_directory(path, ec);
      // Only `ec` decides: a folder that already exists sets no error and is filled further.
      ok = !ec && ExtractDir(vol, ni, path, error, depth + 1);
    } else {
      ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
      std::ofstream out(path, std::ios::binary);
      // Must come before the loop, whose test of `ok` keeps a null `na` from being dereferenced.
      ok = na != nullptr && out.good();
      std::vector<char> chunk(1 << 16);
      for (s64 offset = 0; ok && offset < na->data_size;) {
        const s64 n = ntfs_attr_pread(na, offset, std::min<s64>(static_cast<s64>(chunk.size()), na->data_size - offset),
                                      chunk.data());
        // Zero bytes before data_size is reached counts as a failure, so the loop can't spin
        // without progress.
        ok = n > 0;
        if (ok) out.write(chunk.data(), n);
        offset += n;
      }
      if (na != nullptr) ntfs_attr_close(na);
      ok = ok && out.good();
      if (!ok && error->empty()) *error = "cannot read " + item.name + " from the volume";
    }
    ntfs_inode_close(ni);
    if (!ok) return false;
  }
  return true;
}

// Runs `fn` on the root folder of a mounted volume.
template <typename Fn>
bool WithRoot(Mounted& m, std::string* error, Fn fn) {
  // The constructor of Mounted has already set the reason, so none is added here.
  if (m.Volume() == nullptr) return false;
  ntfs_inode* root = ntfs_inode_open(m.Volume(), FILE_root);
  if (root == nullptr) {
    *error = "cannot open the root folder";
    return false;
  }
  const bool ok = fn(root);
  // Inodes belong to the mounted volume and have to be closed before it is unmounted.
  ntfs_inode_close(root);
  return ok;
}

}  // namespace

bool NtfsCopyIn(ISectorTarget& target, const VolumeInfo& volume, const std::string& source, std::string* error) {
  Mounted m(target, volume, true, error);
  const bool ok = WithRoot(m, error, [&](ntfs_inode* root) { return CopyInto(root, source, error); });
  // Tells a failed mount, with nothing to close, from a failed copy, which still needs the unmount
  // below.
  if (m.Volume() == nullptr) return false;
  if (!m.Close()) {
    *error = "cannot close the NTFS volume";
    return false;
  }
  // The sync comes after the unmount because unmounting itself still writes to the target.
  return ok && target.Sync() == TargetStatus::Ok;
}

bool NtfsExtract(ISectorTarget& target, const VolumeInfo& volume, const std::string& destination, std::string* error) {
  Mounted m(target, volume, false, error);
  // Mounted read-only, so leaving the unmount to the destructor loses no written data.
  return WithRoot(m, error, [&](ntfs_inode* root) { return ExtractDir(m.Volume(), root, destination, error); });
}

bool NtfsLabel(ISectorTarget& target, const VolumeInfo& volume, std::string* label, std::string* error) {
  Mounted m(target, volume, false, error);
  if (m.Volume() == nullptr) return false;
  *label = m.Volume()->vol_name != nullptr ? m.Volume()->vol_name : "";
  return true;
}

bool NtfsFreeRuns(ISectorTarget& target, const VolumeInfo& volume,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs, std::string* error) {
  Mounted m(target, volume, false, error);
  ntfs_volume* vol = m.Volume();
  if (vol == nullptr) return false;
  const s64 clusters = vol->nr_clusters;
  // One bit per cluster, rounded up to whole bytes: 10 clusters need 2.
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>((clusters + 7) / 8));
  if (ntfs_attr_pread(vol->lcnbmp_na, 0, static_cast<s64>(bitmap.size()), bitmap.data()) != static_cast<s64>(bitmap.size())) {
    *error = "cannot read the cluster bitmap";
    return false;
  }
  const std::uint64_t spc = vol->cluster_size / kSectorSize;
  runs->clear();
  for (s64 c = 0; c < clusters;) {
    // A set bit means in use, with the lowest bit first: cluster 10 is bit 2 of byte 1.
    if ((bitmap[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1) {
      ++c;
      continue;
    }
    s64 end = c;
    while (end < clusters && !((bitmap[static_cast<std::size_t>(end / 8)] >> (end % 8)) & 1)) ++end;
    // Runs are in sectors relative to the volume's start. With 8 sectors per cluster, free
    // clusters 3 to 5 give start 24 and length 24. RunReadWriteCheck adds volume.start itself.
    runs->emplace_back(static_cast<std::uint64_t>(c) * spc, static_cast<std::uint64_t>(end - c) * spc);
    c = end;
  }
  return true;
}

}  // namespace format
