// The collset archive (the production record's last part). Input: a byte
// choosing the schema version and the manager (plain or smart), then the
// archive. A load that succeeds is used as the tables use it and must store
// and load again to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/collset/Collset.h"
#include "engine/collset/CollsetManager.h"
#include "engine/support/Archive.h"
#include "tests/fuzz/EngineDrive.h"

namespace {

const int kVersions[] = {5, 9, 12};

std::unique_ptr<CCollsetManager> Manager(std::uint8_t choice) {
  CEntry* entry = fuzzsupport::EngineDrive().entry();
  if (choice & 0x80) return std::make_unique<CSmartCollManager>(entry, 1);
  return std::make_unique<CCollsetManager>(entry, 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  collsettest::Drive& d = fuzzsupport::EngineDrive();
  // Collsets of a page scan: most pages good, one weak page a block.
  const int pages = d.setting()->PhysicPageOfBlock;
  std::vector<std::uint8_t> scan(static_cast<std::size_t>(d.flash()->m_totalBlocks) * pages, 5);
  for (int b = 0; b < d.flash()->m_totalBlocks; ++b) scan[static_cast<std::size_t>(b * pages + 15)] = 30;
  bool seeds = false;
  for (std::uint8_t choice : {0x00, 0x82}) {
    std::unique_ptr<CCollsetManager> m = Manager(choice);
    m->BuildCollset(scan.data(), nullptr, 1, 0, 0);
    std::vector<std::uint8_t> bytes = fuzzsupport::Stored(*m, kVersions[choice % 3]);
    bytes.insert(bytes.begin(), choice);
    seeds = fuzzsupport::WriteSeed(std::string("seed-page-scan-") + (choice & 0x80 ? "smart" : "plain"), bytes);
  }
  if (seeds) std::exit(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int version = kVersions[(data[0] & 0x7F) % 3];
  std::unique_ptr<CCollsetManager> m = Manager(data[0]);
  CArchive in(data + 1, size - 1);
  if (!m->Serialize(in, version) || !in.Good()) return 0;

  const int count = m->GetCollsetCount();
  for (int i = 0; i < count; ++i) {
    CCollset* c = m->GetCollset(i);
    if (c == nullptr) continue;
    c->GetBlockCount();
    c->GetFirstPlane();
    m->GetBlockSectors(i);
    m->GetPageSectors(i);
  }
  m->GetMaxBlockSectors();
  m->GetBindMapper();

  const std::vector<std::uint8_t> stored = fuzzsupport::Stored(*m, version);
  std::unique_ptr<CCollsetManager> again = Manager(data[0]);
  CArchive back(stored.data(), stored.size());
  if (!again->Serialize(back, version) || fuzzsupport::Stored(*again, version) != stored) {
    std::fprintf(stderr, "a loaded collset archive does not store and load again\n");
    std::abort();
  }
  return 0;
}
