// A small style and layout toolkit for the terminal dashboard: styled spans, padding, rounded
// borders and joins, with widths measured in terminal cells. The view builds a Block; the
// terminal paints it, and tests print it as plain text or with its styles marked up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sw::ui::tui {

constexpr int kNoColor = -1;

// Attributes of a run of text: 256-colour palette indices (kNoColor = terminal default) and bold.
struct Attr {
  int fg = kNoColor;
  int bg = kNoColor;
  bool bold = false;

  bool operator==(const Attr&) const = default;
  bool Plain() const { return *this == Attr{}; }
};

struct Span {
  std::string text;
  Attr attr;
};

// One line of styled text.
struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::string_view text);  // NOLINT(google-explicit-constructor): plain text
  Line(const char* text) : Line(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  Line(const std::string& text)                             // NOLINT(google-explicit-constructor)
      : Line(std::string_view(text)) {}
  Line(std::string_view text, Attr a);

  int Width() const;
  std::string Plain() const;
  Line& operator+=(const Line& o);
  friend Line operator+(Line a, const Line& b) { return a += b; }
};

// Lines drawn one below the other, left-aligned.
struct Block {
  std::vector<Line> lines;

  int Width() const;  // of the widest line
  int Height() const { return static_cast<int>(lines.size()); }
  void Add(Line l) { lines.push_back(std::move(l)); }
  void Append(const Block& b) { lines.insert(lines.end(), b.lines.begin(), b.lines.end()); }
};

// How Render draws text: attributes, horizontal padding (drawn with the attributes, so a
// background shows behind it) and an optional rounded border in its own colour.
struct Style {
  Attr attr;
  int padLeft = 0;
  int padRight = 0;
  bool border = false;
  int borderFg = kNoColor;

  Style& Fg(int c) {
    attr.fg = c;
    return *this;
  }
  Style& Bg(int c) {
    attr.bg = c;
    return *this;
  }
  Style& Bold() {
    attr.bold = true;
    return *this;
  }
  Style& Pad(int left, int right) {
    padLeft = left;
    padRight = right;
    return *this;
  }
  Style& Border(int fg) {
    border = true;
    borderFg = fg;
    return *this;
  }

  // text with padding, as one line.
  Line Render(std::string_view text) const;
  // Every line padded to the block's width, then the padding, then the border. Spans inside keep
  // their own attributes.
  Block Render(const Block& b) const;
};

// Terminal cells taken by UTF-8 text: combining and zero-width marks take none, East Asian wide
// and emoji take two, everything else (including "…", "●", "—" and box drawing) one. Invalid
// bytes take one cell each.
int CellWidth(std::string_view s);

// s followed (PadRight) or preceded (PadLeft) by spaces up to width cells; never cut.
std::string PadRight(std::string_view s, int width);
std::string PadLeft(std::string_view s, int width);
Line PadLineRight(Line l, int width);
Line PadLineLeft(Line l, int width);

// The first n bytes of s, backed off to a character boundary so the result stays valid UTF-8.
std::string_view CutBytes(std::string_view s, size_t n);

// Blocks placed side by side, aligned at the top; shorter blocks are filled with blank lines and
// every block keeps its own width.
Block JoinHorizontal(const std::vector<Block>& blocks);

// The text only, lines ended by "\n" except the last.
std::string PlainText(const Block& b);
// The text with its styles marked up, for tests: a styled run is "<b fg=39 bg=34>text</>";
// neighbouring spans with equal attributes are merged.
std::string Markup(const Block& b);
std::string Markup(const Line& l);

}  // namespace sw::ui::tui
