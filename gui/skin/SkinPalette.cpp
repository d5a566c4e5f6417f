/*
 * Derives the skin's shades from one base colour and leaves them in globals for the drawing code.
 * BuildSkinPalette fetches the base from the store and BuildSkinPaletteFromBase fills the five
 * values together. ShadeColor does the work by taking only the hue from the base and converting
 * back with a given saturation and value.
 */
#include "gui/skin/SkinPalette.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/store/IniStore.h"

// These starting values equal a build from kDefaultSkinColor, so drawing before the first build
// shows the default skin.
COLORREF g_clrSkin = kDefaultSkinColor;
COLORREF g_clrSkinLight = 0xDCBF9A;
COLORREF g_clrSkinPale = 0xF0E5D8;
COLORREF g_clrSkinDeep = 0xB47523;
std::uint32_t g_argbSkin = 0xFF1C7EC9;

float RgbToHsv(COLORREF color) {
  const int r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF;
  const int max = std::max({r, g, b}), min = std::min({r, g, b});
  const float delta = static_cast<float>(max - min);
  // Black must be tested before the zero delta, which it also has, or it would be reported as
  // grey. For 0xC97E1C the channels are 28, 126 and 201, and the hue comes to about 206.
  if (max == 0) return -1.0f;
  if (delta == 0.0f) return 0.0f;
  float h;
  if (r == max)
    h = static_cast<float>(g - b) / delta;
  else if (g != max)
    h = static_cast<float>(r - g) / delta + 4.0f;
  else
    h = static_cast<float>(b - r) / delta + 2.0f;
  float hue = h * 60.0f;
  if (hue < 0.0f) hue += 360.0f;
  return hue;
}

COLORREF HsvToRgb(float hue, float s, float v) {
  const float a = hue / 60.0f;
  // Rounding down matters for hue -1: a is about -0.017 and gives sector -1, the default case,
  // where a plain cast would give sector 0.
  const int i = static_cast<int>(std::floor(a));
  const float f = a - static_cast<float>(i);
  const float p = v * (1.0f - s);
  const float q = v * (1.0f - s * f);
  const float t = v * (1.0f - s * (1.0f - f));
  float r, g, b;
  switch (i) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  auto channel = [](float x) { return static_cast<COLORREF>(static_cast<int>(x)) & 0xFF; };
  return channel(r) | channel(g) << 8 | channel(b) << 16;
}

COLORREF ShadeColor(COLORREF color, float saturation, float value) {
  // The negated comparison also catches a NaN, which a test for <= 0 would let through.
  if (!(saturation > 0.0f)) saturation = 0.1f;
  if (!(value > 0.0f)) value = 240.0f;
  return HsvToRgb(RgbToHsv(color), saturation, value);
}

void BuildSkinPaletteFromBase(COLORREF base) {
  base &= 0xFFFFFF;
  g_clrSkin = base;
  g_clrSkinLight = ShadeColor(base, 0.3f, 220.0f);
  // The zeros request ShadeColor's substitutes, saturation 0.1 and value 240.
  g_clrSkinPale = ShadeColor(base, 0.0f, 0.0f);
  g_clrSkinDeep = ShadeColor(base, 0.8f, 180.0f);
  // Red and blue change places and the alpha is made opaque: 0xC97E1C becomes 0xFF1C7EC9.
  g_argbSkin = 0xFF000000u | (base & 0xFF) << 16 | (base & 0xFF00) | (base >> 16 & 0xFF);
}

void BuildSkinPalette(const CIniStore* store, int colorIndex) {
  COLORREF base = kDefaultSkinColor;
  if (store) base = store->GetHex("Skin", "SkinIndex" + std::to_string(colorIndex), kDefaultSkinColor);
  BuildSkinPaletteFromBase(base);
}
