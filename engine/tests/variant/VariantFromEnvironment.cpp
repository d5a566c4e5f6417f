// The engine tests are built once and run against each library's variant:
// TANDREL_ENGINE_VARIANT names the library ("Runcore" when unset).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/variant/Variant.h"

const CVariant& CVariant::This() {
  static const CVariant& chosen = []() -> const CVariant& {
    const char* name = std::getenv("TANDREL_ENGINE_VARIANT");
    if (name == nullptr || std::strcmp(name, Generic().Name()) == 0) return Generic();
    if (std::strcmp(name, Zet().Name()) == 0) return Zet();
    std::fprintf(stderr, "TANDREL_ENGINE_VARIANT=%s names no engine library\n", name);
    std::abort();
  }();
  return chosen;
}
