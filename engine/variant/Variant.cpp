/*
 * Builds each variant once, on first use; IsZet compares their addresses.
 */
#include "engine/variant/Variant.h"

const CVariant& CVariant::Generic() {
  static const CVariant generic("Runcore", true);
  return generic;
}

const CVariant& CVariant::Zet() {
  static const CVariant zet("RuncoreZet", false);
  return zet;
}
