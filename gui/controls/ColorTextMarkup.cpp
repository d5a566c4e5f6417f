/*
 * Turns a marked-up string into lines with display flags. ColorTextLines classifies the text,
 * splits what follows the leading "->" and reads each piece's own prefix. No state is kept, so the
 * caller supplies the blink phase at every call.
 */
#include "gui/controls/ColorTextMarkup.h"

ColorTextMode ClassifyColorText(std::string_view text) {
  ColorTextMode mode;
  if (text.size() >= 3 && text.substr(0, 2) == "->") {
    mode.markup = true;
    mode.blink = text.substr(2).find('-') != std::string_view::npos;
  }
  return mode;
}

int SplitString(std::string_view text, std::string_view delimiter, std::vector<std::string>& out) {
  if (delimiter.empty()) {
    if (!text.empty()) out.emplace_back(text);
    return static_cast<int>(out.size());
  }
  for (auto at = text.find(delimiter); at != std::string_view::npos; at = text.find(delimiter)) {
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + delimiter.size());
  }
  // Split at "\n", "a\n\nb\n" appends "a", "" and "b".
  if (!text.empty()) out.emplace_back(text);
  return static_cast<int>(out.size());
}

std::vector<ColorTextLine> ColorTextLines(std::string_view text, bool phase) {
  std::vector<ColorTextLine> lines;
  const ColorTextMode mode = ClassifyColorText(text);
  if (!mode.markup) return lines;
  std::vector<std::string> pieces;
  SplitString(text.substr(2), "\n", pieces);
  const bool hidden = mode.blink && phase;
  for (const std::string& piece : pieces) {
    ColorTextLine line;
    std::string_view s = piece;
    // The longer prefix is tested first, since "->x" would otherwise match "-" and keep its ">" as
    // text. Hidden lines are still returned, so the line count does not change with the phase.
    if (s.substr(0, 2) == "->") {
      line.text = s.substr(2);
      line.grey = line.mark = true;
      line.visible = !hidden;
    } else if (s.substr(0, 1) == ">") {
      line.text = s.substr(1);
      line.mark = true;
    } else if (s.substr(0, 1) == "-") {
      line.text = s.substr(1);
      line.grey = true;
      line.visible = !hidden;
    } else {
      line.text = piece;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}
