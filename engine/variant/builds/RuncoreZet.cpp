// Linked into the variant engine library only.
#include "engine/variant/Variant.h"

const CVariant& CVariant::This() { return Zet(); }
