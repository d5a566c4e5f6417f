// The mark-up of the colour text views, toolkit-free. A text of at least
// three characters that begins with "->" is marked up: the rest is split
// into lines at "\n"; a line "->x" is grey with a ">" mark and blinks, ">x"
// is in the text colour with a ">" mark, "-x" is grey and blinks, others are
// plain. Lines blink (are hidden on every second paint) only when the rest
// holds a "-" somewhere.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct ColorTextMode {
  bool markup = false;
  bool blink = false;
};
ColorTextMode ClassifyColorText(std::string_view text);

struct ColorTextLine {
  std::string text;
  bool grey = false;     // 0xCCCCCC instead of the text colour
  bool mark = false;     // a ">" at the left margin
  bool visible = true;   // false on the hidden phase of a blinking line
};
// The lines of a marked-up text for one paint; phase is the paint's blink
// phase.
std::vector<ColorTextLine> ColorTextLines(std::string_view text, bool phase);

// Appends the pieces of text split at delimiter to out (an empty piece
// between two delimiters counts, an empty last piece does not; an empty
// delimiter appends the whole text when it is not empty) and returns out's
// size.
int SplitString(std::string_view text, std::string_view delimiter, std::vector<std::string>& out);
