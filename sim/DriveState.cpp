/*
 * Packs what a drive keeps without power into one little-endian byte record and restores it.
 * Saving appends every field to a single buffer, exports the disk and flash images beside it, and
 * puts the record in place last. Loading reads the same fields in the same order through Reader,
 * collects them in local objects, and touches the drive only once every check and import has
 * passed. Neither direction takes a lock.
 */
#include "sim/DriveState.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "sim/DiskModel.h"
#include "sim/Drive.h"

namespace sim {
namespace {

constexpr char kMagic[8] = {'T', 'D', 'S', 'T', 'A', 'T', 'E', '2'};

// Each character that is not a letter or digit becomes '_', so the name can be part of a file
// name: "1-1.2" gives "drive-1_1_2".
std::string KeyOf(const SimDrive& drive) {
  std::string key = "drive-";
  for (char c : drive.config.usbName) key.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return key;
}

// Low byte first on any host: 0x01020304 is stored as 04 03 02 01, the order Reader::U32 expects.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads fields in order; any read past the end marks the whole read bad.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
  // A short read returns 0 and does not advance, so a smaller read after it may still succeed. The
  // bad mark is therefore never cleared, and one Bad() check after the last field covers them all.
  std::uint32_t U32() {
    std::uint32_t v = 0;
    if (m_at + 4 > m_bytes.size()) {
      m_bad = true;
      return 0;
    }
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{m_bytes[m_at++]} << (8 * i);
    return v;
  }
  // On short input `out` keeps what it held, so the values count only if Bad() is false in the
  // end.
  void Bytes(std::uint8_t* out, std::size_t n) {
    if (m_at + n > m_bytes.size()) {
      m_bad = true;
      return;
    }
    std::memcpy(out, m_bytes.data() + m_at, n);
    m_at += n;
  }
  // Takes all unread bytes, so it can only serve the last field. Reads never move m_at past the
  // end, which keeps the start iterator valid even after a failed read.
  std::vector<std::uint8_t> Rest() {
    std::vector<std::uint8_t> rest(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at), m_bytes.end());
    m_at = m_bytes.size();
    return rest;
  }
  bool Bad() const { return m_bad; }

 private:
  // Held by reference: the byte vector must outlive the reader.
  const std::vector<std::uint8_t>& m_bytes;
  std::size_t m_at = 0;
  bool m_bad = false;
};

bool Fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return false;
}

}  // namespace

bool SaveDriveState(const SimDrive& drive, const std::string& folder, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string base = folder + "/" + KeyOf(drive);
  // The order of the appends from here on is the format. LoadDriveState has no field names to go
  // by, so both functions must change together.
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.insert(out.end(), drive.efuse.begin(), drive.efuse.end());
  out.insert(out.end(), drive.loginArea.begin(), drive.loginArea.end());
  const DiskModel& m = drive.disks;
  Put32(out, m.active ? 1 : 0);
  for (int d = 0; d < 4; ++d) {
    Put32(out, m.sizes[d]);
    Put32(out, m.starts[d]);
    // Stored as 32 bits; the loader narrows it back to 16.
    Put32(out, m.fsOffsets[d]);
    out.push_back(m.types[d]);
    out.push_back(m.lunDisk[d]);
  }
  out.push_back(m.protection);
  out.push_back(m.count);
  for (int d = 0; d < 4; ++d) {
    const std::string image = base + "-disk" + std::to_string(d) + ".img";
    // Removing the old image first keeps a disk that no longer has a store from leaving its
    // earlier image behind.
    std::filesystem::remove(image, ec);
    if (m.stores[d] && !m.stores[d]->Export(image, error)) return false;
  }
  const std::vector<std::uint8_t> nand = drive.nandArray.SaveState();
  // The length goes ahead of the bytes because the held-page bits follow directly and the loader
  // has to find where they begin.
  Put32(out, static_cast<std::uint32_t>(nand.size()));
  out.insert(out.end(), nand.begin(), nand.end());
  // The data area's pages: which hold data, and their bytes beside.
  const std::vector<std::uint8_t> held = drive.nandArray.Data().SaveBits();
  Put32(out, static_cast<std::uint32_t>(held.size()));
  out.insert(out.end(), held.begin(), held.end());
  if (!drive.nandArray.Data().Export(base + "-flash.img", error)) return false;
  const std::string tmp = base + ".state.tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) return Fail(error, "cannot write " + tmp);
  }
  // The rename replaces an earlier record in one step, so no half-written record appears under the
  // final name.
  std::filesystem::rename(tmp, base + ".state", ec);
  return ec ? Fail(error, "cannot write " + base + ".state") : true;
}

bool LoadDriveState(SimDrive& drive, const std::string& folder, std::string* error) {
  const std::string base = folder + "/" + KeyOf(drive);
  std::ifstream file(base + ".state", std::ios::binary);
  if (!file) return Fail(error, "no saved state " + base + ".state");
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return Fail(error, base + ".state is not a drive state");
  Reader in(bytes);
  std::uint8_t magic[sizeof kMagic];
  in.Bytes(magic, sizeof magic);
  std::array<std::uint8_t, 16> efuse{};
  in.Bytes(efuse.data(), efuse.size());
  std::array<std::uint8_t, 512> login{};
  in.Bytes(login.data(), login.size());
  DiskModel m;
  m.active = in.U32() != 0;
  for (int d = 0; d < 4; ++d) {
    m.sizes[d] = in.U32();
    m.starts[d] = in.U32();
    m.fsOffsets[d] = static_cast<std::uint16_t>(in.U32());
    in.Bytes(&m.types[d], 1);
    in.Bytes(&m.lunDisk[d], 1);
  }
  in.Bytes(&m.protection, 1);
  in.Bytes(&m.count, 1);
  const std::uint32_t nandBytes = in.U32();
  // The length comes from the file. One larger than the whole file gives an empty vector instead
  // of a huge allocation, and the size comparison below then refuses the record.
  std::vector<std::uint8_t> nand(nandBytes <= bytes.size() ? nandBytes : 0);
  in.Bytes(nand.data(), nand.size());
  const std::uint32_t heldBytes = in.U32();
  std::vector<std::uint8_t> held = in.Rest();
  // The held bits must match their length exactly, so surplus bytes at the end are refused as well
  // as missing ones.
  if (in.Bad() || nand.size() != nandBytes || held.size() != heldBytes)
    return Fail(error, base + ".state is cut short");
  // Loading works on a copy, which replaces the drive's array only at the end.
  NandArray array = drive.nandArray;
  if (!array.LoadState(nand) || !array.Data().Import(held, base + "-flash.img"))
    return Fail(error, base + ".state holds another flash");
  // The disks come back from their images into new disk files.
  const std::string disks = DiskFolder();
  std::error_code ec;
  std::filesystem::create_directories(disks, ec);
  for (int d = 0; d < 4; ++d) {
    if (m.sizes[d] == 0 || !drive.config.plainDisks) continue;
    const std::string image = base + "-disk" + std::to_string(d) + ".img";
    // The process id and this counter keep the new disk files apart, between processes sharing the
    // folder and between repeated loads in one process. It is atomic because drives may be loaded
    // from several threads.
    static std::atomic<unsigned> taken{0};
    const std::string path = disks + "/" + KeyOf(drive) + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(taken++) + "-" + std::to_string(d) + ".img";
    m.stores[d] = DiskStore::Import(image, path, m.sizes[d]);
    if (!m.stores[d]) return Fail(error, "cannot take back " + image);
  }
  // Nothing from here on reports a failure, so the drive is never left half restored by an error
  // return.
  drive.efuse = efuse;
  drive.loginArea = login;
  drive.disks = std::move(m);
  drive.nandArray = std::move(array);
  return true;
}

}  // namespace sim
