// The protected configuration store. The input is the plain file image (a
// byte-order mark and UTF-16LE lines); it is enciphered with the build's key
// and loaded as a protected file, so the fuzzer reaches the line parser.
// Every getter runs on what was loaded, and what was loaded is saved and
// loaded again. (Saving and loading need not give the same image: a line's
// last "\n" is dropped on reading, so a value that ends in one loses it.)
#include <cstdint>
#include <string>
#include <vector>

#include "engine/store/FileCipher.h"
#include "engine/store/IniStore.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::string Protected(const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(plain.size());
  EncipherBuffer(plain.data(), static_cast<int>(plain.size()), GetFileKey(), out.data(), static_cast<int>(out.size()));
  return fuzzsupport::WriteInput("store.dat", out.data(), out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  CIniStore store;
  if (!store.LoadFile(Protected(std::vector<std::uint8_t>(data, data + size)))) return 0;

  std::vector<char> names(CIniStore::kSectionNamesBytes);
  const int n = store.GetSectionNames(names.data());
  std::vector<char> section(4096);
  std::vector<char16_t> wide(300);
  char narrow[300];
  int seen = 0;
  for (int at = 0; at < n && names[static_cast<std::size_t>(at)] != '\0' && seen < 8; ++seen) {
    const std::string name(&names[static_cast<std::size_t>(at)]);
    at += static_cast<int>(name.size()) + 1;
    store.GetSection(name, section.data(), 1000, section.size());
    for (const IniLine& line : store.GetLines()) {
      if (line.Kind != INI_LINE_VALUE || !line.Key) continue;
      store.GetString(name, *line.Key, "");
      store.GetInt(name, *line.Key, -1);
      store.GetHex(name, *line.Key, 0);
      store.CopyString(name, *line.Key, "", wide.data(), static_cast<int>(wide.size()));
      store.CopyString(name, *line.Key, "", narrow, static_cast<int>(sizeof narrow));
      break;
    }
  }

  const std::vector<std::uint8_t> saved = store.BuildPlainImage();
  CIniStore again;
  again.LoadFile(Protected(saved));
  again.BuildPlainImage();
  return 0;
}
