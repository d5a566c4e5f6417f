// The skin palette: every skinned window draws with one base colour and three
// shades of its hue (light, pale, deep) at fixed saturation and value. Built
// once at start from the settings store and only read afterwards.
//
// Colours are Windows-style values 0x00BBGGRR (red in the low byte), the form
// the settings files and records keep; g_argbSkin is 0xAARRGGBB. No toolkit
// types: gui/skin/SkinQt.h converts for painting.
#pragma once
#include <cstdint>

class CIniStore;

using COLORREF = std::uint32_t;

inline constexpr COLORREF kDefaultSkinColor = 0xC97E1C;

extern COLORREF g_clrSkin;
extern COLORREF g_clrSkinLight;
extern COLORREF g_clrSkinPale;
extern COLORREF g_clrSkinDeep;
extern std::uint32_t g_argbSkin;

// Fills the five values from the base colour: section "Skin", key
// "SkinIndex<colorIndex>" of store, read as hexadecimal, default
// kDefaultSkinColor (also without a store).
void BuildSkinPalette(const CIniStore* store, int colorIndex);
// The same from a given base colour.
void BuildSkinPaletteFromBase(COLORREF base);

// The colour with the hue of color and the given saturation (0-1) and value
// (0-255); saturation <= 0 means 0.1, value <= 0 means 240.
COLORREF ShadeColor(COLORREF color, float saturation, float value);

// Hue in degrees [0, 360); -1 for black. A grey (equal, non-zero channels)
// has no hue; it is given 0 here, so its shades are reddish like black's.
float RgbToHsv(COLORREF color);
// Single-precision conversion, channels truncated and cut to 8 bits; a hue
// of -1 (black) falls into the last sector.
COLORREF HsvToRgb(float hue, float saturation, float value);
