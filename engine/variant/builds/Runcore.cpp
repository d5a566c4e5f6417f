// Linked into the generic engine library only.
#include "engine/variant/Variant.h"

const CVariant& CVariant::This() { return Generic(); }
