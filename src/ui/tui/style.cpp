/*
 * Measures, styles and joins terminal text. decode and runeWidth turn UTF-8 into cell counts, and
 * the padding, border and join code works from those counts rather than from bytes, so columns
 * line up under accented text. The Line constructor escapes control characters, and appendMerged
 * keeps neighbouring spans with equal attributes as one. Style::Render and JoinHorizontal build
 * new lines from these pieces and leave their input alone.
 */
#include "ui/tui/style.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace sw::ui::tui {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. An invalid byte
// yields U+FFFD and advances by one.
char32_t decode(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A stray
  // continuation byte such as 0x80 matches no pattern and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the text counts as invalid, which also keeps s[i + k] in
  // bounds.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the first byte; each later byte adds six. For E2 94 82 the value
  // goes from 0x2 to 0x94 to 0x2502, which is "│".
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Steps over the first byte only, so a valid character right behind a broken sequence is
      // still decoded.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};

constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
};

bool inRanges(char32_t cp, const Range* r, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (cp >= r[k].lo && cp <= r[k].hi) return true;
  }
  return false;
}

// Control characters take no cells. U+FFFD is in neither table, which is how an invalid byte comes
// to take one.
int runeWidth(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (inRanges(cp, kZeroWidth, std::size(kZeroWidth))) return 0;
  if (inRanges(cp, kWide, std::size(kWide))) return 2;
  return 1;
}

// A negative count gives an empty string, so callers may subtract widths without checking that the
// text fits.
std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// Dropping empty spans means that zero padding leaves no trace in the line.
void appendMerged(std::vector<Span>& out, const Span& s) {
  if (s.text.empty()) return;
  if (!out.empty() && out.back().attr == s.attr) {
    out.back().text += s.text;
  } else {
    out.push_back(s);
  }
}

}  // namespace

Line::Line(std::string_view text) : Line(text, Attr{}) {}

Line::Line(std::string_view text, Attr a) {
  // Every text reaches the terminal through here: names, URLs, details and playlist attributes
  // from outside must not carry control sequences to it.
  if (!text.empty()) spans.push_back(Span{EscapeControl(text), a});
}

int Line::Width() const {
  int w = 0;
  for (const auto& s : spans) w += CellWidth(s.text);
  return w;
}

std::string Line::Plain() const {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

Line& Line::operator+=(const Line& o) {
  for (const auto& s : o.spans) appendMerged(spans, s);
  return *this;
}

int Block::Width() const {
  int w = 0;
  for (const auto& l : lines) w = std::max(w, l.Width());
  return w;
}

Line Style::Render(std::string_view text) const {
  // Padding and text are joined first, so they form one span with the same attributes.
  Line l(spaces(padLeft) + std::string(text) + spaces(padRight), attr);
  if (!border) return l;
  Line out("│", Attr{borderFg, kNoColor, false});
  out += l;
  out += Line("│", Attr{borderFg, kNoColor, false});
  return out;
}

Block Style::Render(const Block& b) const {
  int inner = b.Width();
  Block out;
  Attr edge{borderFg, kNoColor, false};
  std::string rule;
  // With inner 10 and padding 1 and 1 the rule has 12 dashes, and the corners bring the box to 14
  // cells.
  for (int i = 0; i < inner + padLeft + padRight; ++i) rule += "─";
  if (border) out.Add(Line("╭" + rule + "╮", edge));
  for (const auto& src : b.lines) {
    Line l;
    if (border) l += Line("│", edge);
    l += Line(spaces(padLeft), attr);
    // Spans without colours of their own take the style's.
    for (Span s : src.spans) {
      if (s.attr.fg == kNoColor) s.attr.fg = attr.fg;
      if (s.attr.bg == kNoColor) s.attr.bg = attr.bg;
      // Bold can only be added: a span has no value that means "not bold" under a bold style.
      s.attr.bold = s.attr.bold || attr.bold;
      appendMerged(l.spans, s);
    }
    // Fill and right padding in one span: a line of 6 cells in a block of 10 with padRight 1 gets
    // 5 spaces.
    l += Line(spaces(inner - src.Width() + padRight), attr);
    if (border) l += Line("│", edge);
    out.Add(std::move(l));
  }
  if (border) out.Add(Line("╰" + rule + "╯", edge));
  return out;
}

int CellWidth(std::string_view s) {
  int w = 0;
  // decode moves i forward by at least one byte, so the loop ends on invalid input too.
  for (size_t i = 0; i < s.size();) w += runeWidth(decode(s, i));
  return w;
}

std::string PadRight(std::string_view s, int width) {
  return std::string(s) + spaces(width - CellWidth(s));
}

std::string PadLeft(std::string_view s, int width) {
  return spaces(width - CellWidth(s)) + std::string(s);
}

Line PadLineRight(Line l, int width) {
  l += Line(spaces(width - l.Width()));
  return l;
}

Line PadLineLeft(Line l, int width) { return Line(spaces(width - l.Width())) + l; }

// n counts bytes, not cells. The byte at s[n] is the first one dropped, and if it is a
// continuation byte the cut falls inside a character. Cutting "aé" (3 bytes) at 2 backs off to 1
// and leaves "a".
std::string_view CutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Back off over continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

Block JoinHorizontal(const std::vector<Block>& blocks) {
  int height = 0;
  for (const auto& b : blocks) height = std::max(height, b.Height());
  Block out;
  out.lines.resize(static_cast<size_t>(height));
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    int w = b.Width();
    bool last = k + 1 == blocks.size();
    for (int y = 0; y < height; ++y) {
      // A blank line standing in for a missing one is padded as well, so the blocks to the right
      // keep their column.
      Line l = y < b.Height() ? b.lines[static_cast<size_t>(y)] : Line();
      // The last block needs no filling on the right.
      out.lines[static_cast<size_t>(y)] += last ? l : PadLineRight(std::move(l), w);
    }
  }
  return out;
}

std::string PlainText(const Block& b) {
  std::string out;
  for (size_t i = 0; i < b.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += b.lines[i].Plain();
  }
  return out;
}

std::string Markup(const Line& l) {
  std::vector<Span> merged;
  // Merges again because spans is public and may have been filled without appendMerged.
  for (const auto& s : l.spans) appendMerged(merged, s);
  std::string out;
  for (const auto& s : merged) {
    if (s.attr.Plain()) {
      out += s.text;
      continue;
    }
    std::vector<std::string> tags;
    if (s.attr.bold) tags.emplace_back("b");
    if (s.attr.fg != kNoColor) tags.push_back(fmt::format("fg={}", s.attr.fg));
    if (s.attr.bg != kNoColor) tags.push_back(fmt::format("bg={}", s.attr.bg));
    out += fmt::format("<{}>{}</>", fmt::join(tags, " "), s.text);
  }
  return out;
}

std::string Markup(const Block& b) {
  std::string out;
  for (size_t i = 0; i < b.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += Markup(b.lines[i]);
  }
  return out;
}

}  // namespace sw::ui::tui
