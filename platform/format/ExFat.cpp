// exFAT folders: a small directory writer and reader of our own (no exFAT
// library is packaged). Files and new folders get contiguous cluster runs
// (no FAT chain); the root directory grows through the FAT when it is full.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "platform/format/Operations.h"
#include "platform/text/Utf.h"

namespace format {
namespace {
namespace fs = std::filesystem;

// Directories are arrays of 32-byte entries, and each offset into one here advances in this step.
constexpr std::size_t kEntry = 32;
// Bit 7 of the type byte marks an entry in use. A deleted file has it cleared (0x05 instead of
// 0x85), so it matches none of these and is passed over.
constexpr std::uint8_t kFileEntry = 0x85, kStreamEntry = 0xC0, kNameEntry = 0xC1;
constexpr std::uint8_t kBitmapEntry = 0x81, kUpcaseEntry = 0x82;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr int kMaxDepth = 64;
// The largest directory exFAT allows, and the largest up-case table (a
// UTF-16 unit for each of 65,536 characters).
constexpr std::uint64_t kMaxDirectoryBytes = 256ull << 20;
constexpr std::uint64_t kMaxUpcaseBytes = 0x20000;

// Rotates right by one bit, then adds the byte modulo 2^16: sum 0x0001 with byte 0x85 gives 0x8000
// + 0 + 0x85 = 0x8085. Both the set checksum and the name hash are built from this step.
std::uint16_t Rotate(std::uint16_t sum, std::uint8_t byte) {
  return static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
}

// One file or folder as read from a directory. Entries guarantees validLength <= dataLength and
// that dataLength is no larger than the cluster heap, so readers can size buffers from them.
struct Entry {
  std::u16string name;
  bool dir = false;
  bool noFatChain = false;
  std::uint32_t firstCluster = 0;
  std::uint64_t validLength = 0, dataLength = 0;
};

// Holds the root directory, the allocation bitmap and the touched FAT sectors in memory. Load
// comes first; then either Extract, or Plan, Allocate, WriteNodes and AddToRoot in that order.
// Allocation changes just the memory copies, and AddToRoot writes them back at the end. The target
// and the VolumeInfo are kept by reference and must outlive the object.
class ExFatVolume {
 public:
  ExFatVolume(ISectorTarget& t, const VolumeInfo& v) : m_t(t), m_v(v), m_clusterBytes(std::size_t{v.clusterSectors} * kSectorSize) {}

  bool Load(std::string* error) {
    m_error = error;
    // The root has no directory entry that gives its length, so its chain is followed to the end
    // mark, with the directory size limit as the bound.
    if (!ReadChain(m_v.rootCluster, kMaxDirectoryBytes, true, &m_rootClusters, &m_root)) return false;
    std::uint32_t bitmapCluster = 0, upcaseCluster = 0;
    std::uint64_t bitmapLength = 0, upcaseLength = 0;
    // A type byte of 0 marks the end of a directory; what follows it is unused.
    for (std::size_t at = 0; at + kEntry <= m_root.size() && m_root[at] != 0; at += kEntry) {
      // The first bitmap entry wins, and later ones are ignored.
      if (m_root[at] == kBitmapEntry && bitmapCluster == 0) {
        bitmapCluster = Le32(&m_root[at + 20]);
        bitmapLength = Le64(&m_root[at + 24]);
      } else if (m_root[at] == kUpcaseEntry) {
        upcaseCluster = Le32(&m_root[at + 20]);
        upcaseLength = Le64(&m_root[at + 24]);
      }
    }
    // Only the bits of the volume's clusters are read and written back.
    const std::uint64_t bitmapBytes = (std::uint64_t{m_v.clusters} + 7) / 8;
    // Cluster numbers start at 2, so this also catches a root without a bitmap entry, where the
    // value is still 0. A volume of 1001 clusters needs 126 bytes of bitmap.
    if (bitmapCluster < 2 || bitmapLength < bitmapBytes) return Error("no allocation bitmap");
    if (!RunInHeap(bitmapCluster, bitmapLength)) return Error("allocation bitmap outside the cluster heap");
    m_bitmapCluster = bitmapCluster;
    if (!ReadRun(bitmapCluster, bitmapBytes, &m_bitmap)) return false;
    m_upcase.resize(0x10000);
    // Starts with each character mapping to itself. This stays in force when the volume has no
    // usable table, and names then match only if they are spelled the same.
    for (std::uint32_t c = 0; c < 0x10000; ++c) m_upcase[c] = static_cast<std::uint16_t>(c);
    std::vector<std::uint8_t> table;
    if (upcaseCluster >= 2 && upcaseLength > 0 && upcaseLength <= kMaxUpcaseBytes &&
        RunInHeap(upcaseCluster, upcaseLength) && ReadRun(upcaseCluster, upcaseLength, &table)) {
      // Compressed form: 0xFFFF followed by a count of characters that map to themselves.
      std::uint32_t c = 0;
      // The units 0xFFFF, 0x0061, 0x0041 skip the first 0x61 characters and then map 0x61 ('a') to
      // 0x41 ('A'). The bound on c keeps a long table from writing past m_upcase.
      for (std::size_t at = 0; at + 1 < upcaseLength && c < 0x10000; at += 2) {
        const std::uint16_t value = Le16(&table[at]);
        if (value == 0xFFFF && at + 3 < upcaseLength) {
          at += 2;
          c += Le16(&table[at]);
          continue;
        }
        m_upcase[c++] = value;
      }
    }
    return true;
  }

  // --- reading ---

  bool Entries(const std::vector<std::uint8_t>& dir, std::vector<Entry>* out, std::size_t* end = nullptr) {
    out->clear();
    std::size_t at = 0;
    for (; at + kEntry <= dir.size() && dir[at] != 0; at += kEntry) {
      if (dir[at] != kFileEntry) continue;
      const std::size_t secondaries = dir[at + 1];
      // A file set needs at least a stream entry and one name entry after the file entry, and must
      // end inside the directory; the reads below depend on it.
      if (secondaries < 2 || at + (secondaries + 1) * kEntry > dir.size()) return Error("broken directory entry");
      const std::uint8_t* s = &dir[at + kEntry];
      if (s[0] != kStreamEntry) return Error("broken directory entry");
      Entry e;
      e.dir = (Le16(&dir[at + 4]) & 0x10) != 0;
      e.noFatChain = (s[1] & 0x02) != 0;
      e.firstCluster = Le32(s + 20);
      e.validLength = Le64(s + 8);
      e.dataLength = Le64(s + 24);
      // These lengths come from the disk and later size buffers, so they are limited to what the
      // heap can hold.
      if (e.validLength > e.dataLength || e.dataLength > std::uint64_t{m_v.clusters} * m_clusterBytes)
        return Error("broken directory entry");
      const std::size_t nameLength = s[3];
      // Name entries carry 15 units each: a name of 20 units takes 15 from the first and 5 from
      // the second. An entry of another type ends the name early.
      for (std::size_t k = 2; k <= secondaries && e.name.size() < nameLength; ++k) {
        const std::uint8_t* n = &dir[at + k * kEntry];
        if (n[0] != kNameEntry) break;
        for (int i = 0; i < 15 && e.name.size() < nameLength; ++i) e.name.push_back(static_cast<char16_t>(Le16(n + 2 + i * 2)));
      }
      out->push_back(e);
      // Skips the secondaries; the loop's own step covers the file entry.
      at += secondaries * kEntry;
    }
    // The offset of the end mark, or of the directory's end if it is full; AddToRoot appends
    // there.
    if (end != nullptr) *end = at;
    return true;
  }

  // Returns exactly `length` bytes. An entry without a first cluster has nothing stored and reads
  // as zeros. A chain is read in whole clusters and trimmed afterwards.
  bool ReadData(const Entry& e, std::uint64_t length, std::vector<std::uint8_t>* out) {
    if (e.firstCluster == 0 || length == 0) {
      out->assign(length, 0);
      return true;
    }
    if (e.noFatChain) return ReadRun(e.firstCluster, length, out);
    std::vector<std::uint32_t> clusters;
    if (!ReadChain(e.firstCluster, length, false, &clusters, out)) return false;
    if (out->size() < length) return Error("file shorter than its length");
    out->resize(length);
    return true;
  }

  // `depth` bounds folders in folders, so a directory that names its own
  // cluster again ends in an error.
  bool Extract(const std::vector<std::uint8_t>& dir, const fs::path& to, int depth = 0) {
    if (depth > kMaxDepth) return Error("folders nested too deep");
    std::vector<Entry> entries;
    if (!Entries(dir, &entries)) return false;
    for (const Entry& e : entries) {
      const std::string name = text::ToUtf8(e.name);
      // A name becomes one path component below `to`, so names that are empty, step upwards or
      // hold a slash are refused before anything is created.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return Error("bad name in a directory");
      // The heap holds every byte once: entries that share clusters (a
      // folder listed in two places, files over one run) end here instead
      // of multiplying the work.
      if (e.dataLength > m_extractBudget) return Error("entries share clusters");
      m_extractBudget -= e.dataLength;
      // The budget alone would let a small folder be entered many times, so the first cluster of
      // each folder may turn up once per extraction.
      if (e.dir && e.firstCluster != 0 && !m_folders.insert(e.firstCluster).second)
        return Error("a folder listed twice");
      std::vector<std::uint8_t> data;
      // A folder is parsed over its full length. A file is read up to its valid length, and the
      // zeros after that are added while writing.
      if (!ReadData(e, e.dir ? e.dataLength : e.validLength, &data)) return false;
      const fs::path path = to / name;
      if (e.dir) {
        std::error_code ec;
        // A folder that exists already is no error, so extraction merges into it.
        fs::create_directory(path, ec);
        if (ec) return Error("cannot create " + path.string());
        if (!Extract(data, path, depth + 1)) return false;
      } else {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Bytes past the valid length read as zeros.
        for (std::uint64_t k = e.validLength; k < e.dataLength; ++k) out.put('\0');
        if (!out) return Error("cannot write " + path.string());
      }
    }
    return true;
  }

  const std::vector<std::uint8_t>& Root() const { return m_root; }

  // --- writing ---

  struct Node {
    // `size` is the file's length or, for a folder, the bytes of its children's entry sets.
    // `firstCluster` stays 0 until Allocate runs, and for an empty file it remains 0.
    fs::path host;
    std::u16string name;
    bool dir = false;
    std::uint64_t size = 0;
    std::uint32_t firstCluster = 0, clusters = 0;
    std::vector<Node> children;
  };

  // Reads the host folder into a tree and works out how many clusters each node needs. It doesn't
  // touch the volume, so a bad name anywhere in the tree stops the copy before the first write.
  bool Plan(const fs::path& folder, std::vector<Node>* out) {
    std::error_code ec;
    std::vector<fs::directory_entry> items;
    for (const auto& item : fs::directory_iterator(folder, ec)) items.push_back(item);
    if (ec) return Error("cannot read " + folder.string());
    // Directory iteration has no fixed order; sorting makes the layout on the volume repeatable
    // for the same input.
    std::sort(items.begin(), items.end());
    for (const auto& item : items) {
      Node n;
      n.host = item.path();
      n.name = text::ToUtf16(item.path().filename().string());
      // The stream entry keeps the name length in one byte, hence 255 units.
      if (n.name.empty() || n.name.size() > 255) return Error("name too long: " + n.host.string());
      for (char16_t c : n.name)
        if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos)
          return Error("name not allowed on exFAT: " + n.host.string());
      // The type query follows symbolic links, so a link is copied as the file or folder it points
      // to.
      n.dir = item.is_directory(ec);
      if (n.dir) {
        if (!Plan(n.host, &n.children)) return false;
        // An empty folder still needs a cluster to hold its end mark; size 1 rounds up to one.
        n.size = std::max<std::uint64_t>(SetsBytes(n.children), 1);
      } else if (item.is_regular_file(ec)) {
        n.size = item.file_size(ec);
      } else {
        continue;  // devices, sockets and the like are not copied
      }
      // Rounded up: 10,000 bytes in clusters of 4096 take 3. An empty file takes none.
      n.clusters = static_cast<std::uint32_t>((n.size + m_clusterBytes - 1) / m_clusterBytes);
      out->push_back(std::move(n));
    }
    return true;
  }

  // A file entry, a stream entry and one name entry per 15 units: a name of 20 units gives 2 + 2
  // entries, 128 bytes. AppendSet must use the same count, or sets would overrun the clusters
  // planned here.
  static std::uint64_t SetsBytes(const std::vector<Node>& nodes) {
    std::uint64_t bytes = 0;
    for (const Node& n : nodes) bytes += (2 + (n.name.size() + 14) / 15) * kEntry;
    return bytes;
  }

  // Gives each node one contiguous run, so free space in scattered pieces may not be enough. Only
  // the bitmap in memory changes. The whole tree must be allocated before WriteNodes, because a
  // folder's entries contain its children's first clusters.
  bool Allocate(std::vector<Node>& nodes) {
    for (Node& n : nodes) {
      if (n.clusters > 0 && !AllocateRun(n.clusters, &n.firstCluster)) return Error("not enough contiguous free space");
      if (n.dir && !Allocate(n.children)) return false;
    }
    return true;
  }

  // Fills clusters that the bitmap on disk still shows as free, so stopping here leaves the
  // existing files and folders as they were.
  bool WriteNodes(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      if (n.dir) {
        // Zeroed to the end of the run, so the bytes after the last set act as the end mark.
        std::vector<std::uint8_t> dir(std::size_t{n.clusters} * m_clusterBytes, 0);
        std::size_t at = 0;
        for (const Node& c : n.children) AppendSet(c, &dir, &at);
        if (!WriteClusters(n.firstCluster, dir.data(), dir.size())) return false;
        if (!WriteNodes(n.children)) return false;
      } else if (n.clusters > 0 && !WriteFile(n)) {
        return false;
      }
    }
    return true;
  }

  // Makes the copied tree visible. A clash of names is found before any metadata is written, so a
  // refused copy has changed just free clusters. Names are compared through the up-case table, as
  // exFAT ignores case.
  bool AddToRoot(const std::vector<Node>& nodes) {
    std::vector<Entry> existing;
    std::size_t end = 0;
    if (!Entries(m_root, &existing, &end)) return false;
    for (const Node& n : nodes)
      for (const Entry& e : existing)
        if (Upcased(e.name) == Upcased(n.name)) return Error("already on the volume: " + text::ToUtf8(n.name));
    const std::uint64_t needed = end + SetsBytes(nodes);
    // With 4096-byte clusters, a full-size root ending at 4032 and a new set of 96 bytes need
    // 4128, so one cluster is added. The old last cluster is linked to it in the cached FAT, and
    // it becomes the new end of the chain.
    while (m_root.size() < needed) {
      std::uint32_t cluster = 0;
      if (!AllocateRun(1, &cluster)) return Error("no room to grow the root directory");
      if (!SetFat(m_rootClusters.back(), cluster) || !SetFat(cluster, kEndOfChain)) return false;
      m_rootClusters.push_back(cluster);
      m_root.resize(m_root.size() + m_clusterBytes, 0);
    }
    for (const Node& n : nodes) AppendSet(n, &m_root, &end);
    // Bitmap, then the FAT, then the root: a cut-off copy leaves allocated
    // but unnamed clusters, never a name on free clusters.
    if (!WriteClusters(m_bitmapCluster, m_bitmap.data(), m_bitmap.size())) return false;
    if (!FlushFat()) return false;
    // Piece k of m_root belongs to m_rootClusters[k]. The chain may be scattered, so each cluster
    // is written on its own.
    for (std::size_t k = 0; k < m_rootClusters.size(); ++k)
      if (!WriteClusters(m_rootClusters[k], &m_root[k * m_clusterBytes], m_clusterBytes)) return false;
    return true;
  }

 private:
  // Keeps the first message, which is the closest to the cause, as outer calls may report again.
  // The caller's string must therefore be empty at the start. Returning false lets a caller fail
  // in one statement.
  bool Error(const std::string& text) {
    if (m_error != nullptr && m_error->empty()) *m_error = text;
    return false;
  }

  // Counted from the start of the volume: cluster 5 with 8 sectors per cluster lies 24 sectors
  // after dataStart. Direct writes add m_v.start themselves, while ReadVolume is given the value
  // as it is. Needs a valid cluster, as numbers below 2 would wrap.
  std::uint64_t Lba(std::uint32_t cluster) const {
    return m_v.dataStart + std::uint64_t{cluster - 2} * m_v.clusterSectors;
  }

  // Valid numbers run from 2 to clusters + 1.
  bool ValidCluster(std::uint32_t c) const { return c >= 2 && c - 2 < m_v.clusters; }

  // Divides first instead of adding clusterBytes - 1, because a length read from the disk may be
  // near 2^64 and the sum would wrap to a small number.
  std::uint64_t ClustersOf(std::uint64_t bytes) const {
    return bytes / m_clusterBytes + (bytes % m_clusterBytes != 0 ? 1 : 0);
  }

  // True when `length` bytes from `first` on lie in the cluster heap.
  bool RunInHeap(std::uint32_t first, std::uint64_t length) const {
    // The validity test must come first so that the subtraction can't wrap. In a heap of 100
    // clusters, cluster 100 has room for 2: itself and 101.
    return ValidCluster(first) && ClustersOf(length) <= m_v.clusters - (first - 2);
  }

  bool ReadRun(std::uint32_t first, std::uint64_t length, std::vector<std::uint8_t>* out) {
    // Checked before the buffer is sized, so a damaged length can't ask for more memory than the
    // heap's size.
    if (!RunInHeap(first, length)) return Error("cluster run out of range");
    const std::uint64_t clusters = ClustersOf(length);
    out->assign(clusters * m_clusterBytes, 0);
    const std::uint64_t sectors = clusters * m_v.clusterSectors;
    for (std::uint64_t done = 0; done < sectors;) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - done, 128));
      if (ReadVolume(m_t, m_v, Lba(first) + done, n, out->data() + done * kSectorSize) != TargetStatus::Ok)
        return Error("read failed on the volume");
      done += n;
    }
    // Reading goes by whole clusters; the caller gets just the bytes it asked for.
    out->resize(length);
    return true;
  }

  // Follows the chain until it ends or, unless `whole`, until it holds
  // `limit` bytes; a whole chain longer than `limit` or one that comes back
  // to a cluster it passed is broken.
  bool ReadChain(std::uint32_t first, std::uint64_t limit, bool whole, std::vector<std::uint32_t>* clusters,
                 std::vector<std::uint8_t>* data) {
    clusters->clear();
    data->clear();
    std::set<std::uint32_t> seen;
    for (std::uint32_t c = first; c != kEndOfChain;) {
      // With a limit of 5000 bytes and clusters of 4096 this stops after two clusters, at 8192
      // bytes; ReadData trims the rest.
      if (!whole && data->size() >= limit) break;
      // Only 0xFFFFFFFF ends a chain. A free entry (0) or a bad-cluster mark fails the range test
      // and is reported as broken.
      if (!ValidCluster(c) || !seen.insert(c).second) return Error("broken cluster chain");
      if (data->size() + m_clusterBytes > limit + (whole ? 0 : m_clusterBytes)) return Error("cluster chain too long");
      clusters->push_back(c);
      std::vector<std::uint8_t> one;
      if (!ReadRun(c, m_clusterBytes, &one)) return false;
      data->insert(data->end(), one.begin(), one.end());
      std::uint32_t next = 0;
      if (!GetFat(c, &next)) return false;
      c = next;
    }
    return true;
  }

  // Loads a FAT sector on first use and keeps it, so a later GetFat sees what SetFat changed. The
  // returned pointer stays good while other sectors are added, because std::map doesn't move its
  // elements.
  bool FatSector(std::uint32_t index, std::vector<std::uint8_t>** sector) {
    auto it = m_fat.find(index);
    if (it == m_fat.end()) {
      std::vector<std::uint8_t> s(kSectorSize);
      if (index >= m_v.fatLength || ReadVolume(m_t, m_v, m_v.fatOffset + index, 1, s.data()) != TargetStatus::Ok)
        return Error("cannot read the FAT");
      it = m_fat.emplace(index, std::move(s)).first;
    }
    *sector = &it->second;
    return true;
  }

  bool GetFat(std::uint32_t c, std::uint32_t* value) {
    std::vector<std::uint8_t>* s = nullptr;
    // A sector holds 128 entries of 4 bytes: cluster 300 is in FAT sector 2, at byte 44 * 4 = 176.
    if (!FatSector(c / 128, &s)) return false;
    *value = Le32(s->data() + (c % 128) * 4);
    return true;
  }

  // Changes the cached sector alone; the disk sees it when FlushFat runs. An index may be noted
  // more than once, which just repeats the same write.
  bool SetFat(std::uint32_t c, std::uint32_t value) {
    std::vector<std::uint8_t>* s = nullptr;
    if (!FatSector(c / 128, &s)) return false;
    PutLe32(s->data() + (c % 128) * 4, value);
    m_fatDirty.push_back(c / 128);
    return true;
  }

  bool FlushFat() {
    for (std::uint32_t index : m_fatDirty)
      if (m_t.Write(m_v.start + m_v.fatOffset + index, 1, m_fat[index].data()) != TargetStatus::Ok)
        return Error("cannot write the FAT");
    m_fatDirty.clear();
    return true;
  }

  // Bit 0 stands for cluster 2, lowest bit of each byte first.
  bool Used(std::uint32_t index) const { return (m_bitmap[index / 8] >> (index % 8)) & 1; }

  // Takes the first free run that is long enough. With bits 1 1 0 1 0 0 and count 2, the run
  // reaches 2 at i = 5, start is 4 and the result is cluster 6. `count` must be at least 1, which
  // is why Allocate skips nodes without clusters.
  bool AllocateRun(std::uint32_t count, std::uint32_t* first) {
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < m_v.clusters; ++i) {
      run = Used(i) ? 0 : run + 1;
      if (run == count) {
        const std::uint32_t start = i + 1 - count;
        for (std::uint32_t k = start; k <= i; ++k) m_bitmap[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
        *first = start + 2;
        return true;
      }
    }
    return false;
  }

  // Writes one contiguous run in pieces of up to 128 sectors. The byte count need not fill a
  // sector: a bitmap of 126 bytes goes out as one sector padded with zeros, without reading past
  // `data`.
  bool WriteClusters(std::uint32_t first, const std::uint8_t* data, std::size_t bytes) {
    std::vector<std::uint8_t> tail;
    const std::uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
    for (std::uint64_t done = 0; done < sectors;) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - done, 128));
      const std::uint8_t* from = data + done * kSectorSize;
      if ((done + n) * kSectorSize > bytes) {  // the last, partial sector
        tail.assign(std::size_t{n} * kSectorSize, 0);
        std::memcpy(tail.data(), from, bytes - done * kSectorSize);
        from = tail.data();
      }
      if (m_t.Write(m_v.start + Lba(first) + done, n, from) != TargetStatus::Ok) return Error("write failed on the volume");
      done += n;
    }
    return true;
  }

  bool WriteFile(const Node& n) {
    std::ifstream in(n.host, std::ios::binary);
    if (!in) return Error("cannot read " + n.host.string());
    std::vector<std::uint8_t> chunk(std::size_t{128} * kSectorSize);
    std::uint64_t done = 0;
    while (done < n.size) {
      // Chunks are 128 sectors and only the last can be shorter, so each write starts on a sector
      // boundary.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), n.size - done));
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(want));
      // A file that shrank since Plan is an error; of one that grew, the planned size is copied.
      if (static_cast<std::size_t>(in.gcount()) != want) return Error("cannot read " + n.host.string());
      const std::uint64_t sector = done / kSectorSize;
      // At byte 65,536 (sector 128) with 8 sectors per cluster this is cluster 16, sector 0; with
      // 256 per cluster it is cluster 0, sector 128. A chunk may cross cluster borders because the
      // run is contiguous.
      const std::uint32_t clusterSkip = static_cast<std::uint32_t>(sector / m_v.clusterSectors);
      const std::uint64_t inCluster = sector % m_v.clusterSectors;
      std::vector<std::uint8_t> padded(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(want));
      padded.resize((want + kSectorSize - 1) / kSectorSize * kSectorSize, 0);
      const std::uint64_t lba = m_v.start + Lba(n.firstCluster + clusterSkip) + inCluster;
      if (m_t.Write(lba, static_cast<std::uint32_t>(padded.size() / kSectorSize), padded.data()) != TargetStatus::Ok)
        return Error("write failed on the volume");
      done += want;
    }
    return true;
  }

  std::u16string Upcased(const std::u16string& name) const {
    std::u16string out = name;
    for (char16_t& c : out) c = static_cast<char16_t>(m_upcase[c]);
    return out;
  }

  static std::uint32_t DosTime() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    // Packs year since 1980, month, day, hour, minute and seconds halved, from the top bits down.
    // tm_year counts from 1900, so 124 becomes 44, and 30 seconds are stored as 15. A clock before
    // 1980 gives year 0.
    return (static_cast<std::uint32_t>(std::max(t.tm_year - 80, 0)) << 25) | (static_cast<std::uint32_t>(t.tm_mon + 1) << 21) |
           (static_cast<std::uint32_t>(t.tm_mday) << 16) | (static_cast<std::uint32_t>(t.tm_hour) << 11) |
           (static_cast<std::uint32_t>(t.tm_min) << 5) | static_cast<std::uint32_t>(t.tm_sec / 2);
  }

  // Writes one entry set at *at and moves *at past it. `dir` must already have room for the set:
  // Plan sizes folders for this, and AddToRoot grows the root first.
  void AppendSet(const Node& n, std::vector<std::uint8_t>* dir, std::size_t* at) const {
    const std::size_t nameEntries = (n.name.size() + 14) / 15;
    std::uint8_t* set = dir->data() + *at;
    const std::size_t setBytes = (2 + nameEntries) * kEntry;
    std::memset(set, 0, setBytes);
    set[0] = kFileEntry;
    set[1] = static_cast<std::uint8_t>(1 + nameEntries);
    PutLe16(set + 4, n.dir ? 0x10 : 0x20);
    const std::uint32_t stamp = DosTime();
    PutLe32(set + 8, stamp);
    PutLe32(set + 12, stamp);
    PutLe32(set + 16, stamp);
    set[22] = set[23] = set[24] = 0x80;  // UTC
    std::uint8_t* s = set + kEntry;
    s[0] = kStreamEntry;
    // 0x01 says that clusters may be allocated, 0x02 that they form one run without a FAT chain.
    // An empty file has no run, so the second flag stays off.
    s[1] = static_cast<std::uint8_t>(0x01 | (n.clusters > 0 ? 0x02 : 0));
    s[3] = static_cast<std::uint8_t>(n.name.size());
    std::uint16_t hash = 0;
    // The hash covers the up-cased name, low byte first, so spellings that differ in case get the
    // same hash and a lookup by hash finds them.
    for (char16_t c : Upcased(n.name)) {
      hash = Rotate(hash, static_cast<std::uint8_t>(c & 0xFF));
      hash = Rotate(hash, static_cast<std::uint8_t>(c >> 8));
    }
    PutLe16(s + 4, hash);
    // A folder's length is its whole clusters, not the bytes its sets fill.
    const std::uint64_t length = n.dir ? std::uint64_t{n.clusters} * m_clusterBytes : n.size;
    PutLe64(s + 8, length);
    PutLe32(s + 20, n.firstCluster);
    PutLe64(s + 24, length);
    for (std::size_t k = 0; k < nameEntries; ++k) {
      std::uint8_t* e = set + (2 + k) * kEntry;
      e[0] = kNameEntry;
      for (std::size_t i = 0; i < 15 && k * 15 + i < n.name.size(); ++i)
        PutLe16(e + 2 + i * 2, static_cast<std::uint16_t>(n.name[k * 15 + i]));
    }
    // Must come last, since it covers each byte of the set except 2 and 3, where the sum itself is
    // stored.
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < setBytes; ++i)
      if (i != 2 && i != 3) sum = Rotate(sum, set[i]);
    PutLe16(set + 2, sum);
    *at += setBytes;
  }

  ISectorTarget& m_t;
  const VolumeInfo& m_v;
  std::size_t m_clusterBytes;
  std::string* m_error = nullptr;
  // In chain order, parallel to the cluster-sized pieces of m_root.
  std::vector<std::uint32_t> m_rootClusters;
  std::vector<std::uint8_t> m_root, m_bitmap;
  std::uint32_t m_bitmapCluster = 0;
  std::vector<std::uint16_t> m_upcase;
  std::map<std::uint32_t, std::vector<std::uint8_t>> m_fat;
  std::vector<std::uint32_t> m_fatDirty;
  std::set<std::uint32_t> m_folders;
  // Starts at the heap's size in bytes. The initializer reads m_v and m_clusterBytes, so it has to
  // stay declared after them.
  std::uint64_t m_extractBudget = std::uint64_t{m_v.clusters} * m_clusterBytes;
};

}  // namespace

// An empty source folder succeeds without writing. Otherwise data goes first and AddToRoot last,
// and the sync at the end decides whether the copy counts as done.
bool ExFatCopyIn(ISectorTarget& target, const VolumeInfo& volume, const std::string& source, std::string* error) {
  ExFatVolume v(target, volume);
  if (!v.Load(error)) return false;
  std::vector<ExFatVolume::Node> nodes;
  if (!v.Plan(source, &nodes)) return false;
  if (nodes.empty()) return true;
  if (!v.Allocate(nodes) || !v.WriteNodes(nodes) || !v.AddToRoot(nodes)) return false;
  const TargetStatus s = target.Sync();
  if (s != TargetStatus::Ok) {
    *error = std::string("sync: ") + StatusText(s);
    return false;
  }
  return true;
}

// Reads the volume without writing to it. `destination` must exist already, because Extract
// creates just the folders below it. On failure, what was extracted before stays there.
bool ExFatExtract(ISectorTarget& target, const VolumeInfo& volume, const std::string& destination, std::string* error) {
  ExFatVolume v(target, volume);
  if (!v.Load(error)) return false;
  return v.Extract(v.Root(), destination);
}

}  // namespace format
