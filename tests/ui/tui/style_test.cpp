/*
 * Checks the text pieces the dashboard is drawn with: widths counted in terminal cells, cuts that
 * respect characters, padding, boxes and side-by-side joins. PlainText serves to compare layout,
 * and Markup, which writes styled runs as tags, to compare colour.
 */
#include "ui/tui/style.h"

#include <gtest/gtest.h>

namespace sw::ui::tui {
namespace {

TEST(CellWidth, CountsCellsNotBytes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"…", 1},
      {"●", 1},
      {"—", 1},
      {"╭─╮│╰╯", 6},
      {"máx tardíos", 11},
      {"e\xCC\x81", 1},  // combining accent takes no cell
      {"日本", 4},       // wide
      {"\xFF"
       "a",
       2},              // an invalid byte takes one cell
      {"\xE2\x80", 2},  // a cut sequence: one cell per byte
  };
  for (const auto& c : cases) EXPECT_EQ(CellWidth(c.text), c.width) << c.text;
}

TEST(CutBytes, NeverSplitsACharacter) {
  EXPECT_EQ(CutBytes("abcdef", 4), "abcd");
  EXPECT_EQ(CutBytes("abc", 4), "abc");
  // "ñ" is two bytes at offsets 3-4: cutting at 4 backs off to 3.
  EXPECT_EQ(CutBytes("abcñd", 4), "abc");
  EXPECT_EQ(CutBytes("abcñd", 5), "abcñ");
}

TEST(Pad, UsesCells) {
  // "gap máx" is 8 bytes but 7 cells, so three spaces are needed to reach 10; counting bytes would
  // add two and shift the column.
  EXPECT_EQ(PadRight("gap máx", 10), "gap máx   ");
  EXPECT_EQ(PadLeft("sí", 5), "   sí");
  EXPECT_EQ(PadRight("demasiado largo", 4), "demasiado largo");
  // The fill is added as unstyled cells, outside the tag of the digit.
  Line l = PadLineLeft(Line("7", Attr{214}), 4);
  EXPECT_EQ(Markup(l), "   <fg=214>7</>");
}

TEST(Style, PaddingCarriesTheBackground) {
  Style badge = Style().Bold().Pad(1, 1).Fg(231).Bg(34);
  EXPECT_EQ(Markup(badge.Render("RECEIVING")), "<b fg=231 bg=34> RECEIVING </>");
  EXPECT_EQ(Markup(Style().Render("x")), "x");
}

TEST(Style, RoundedPanelPadsEveryLineToTheWidest) {
  Block b;
  b.Add(Line("Título", Attr{39, kNoColor, true}));
  b.Add(Line("a") + Line("bc", Attr{214}));
  b.Add(Line());
  Block p = Style().Border(240).Pad(1, 1).Render(b);
  EXPECT_EQ(PlainText(p),
            "╭────────╮\n"
            "│ Título │\n"
            "│ abc    │\n"
            "│        │\n"
            "╰────────╯");
  // "Título" sets the inner width at 6 cells; padding and border add one cell each per side,
  // giving 10.
  EXPECT_EQ(p.Width(), 10);
  // "abc" lacks 3 cells to match the widest line and has 1 of right padding, hence four plain
  // spaces before the border.
  EXPECT_EQ(Markup(p.lines[2]), "<fg=240>│</> a<fg=214>bc</>    <fg=240>│</>");
}

TEST(JoinHorizontal, AlignsAtTheTopAndFillsShorterBlocks) {
  Block a{{Line("aa"), Line("a")}};
  Block sep{{Line(" ")}};
  Block c{{Line("c"), Line("cc"), Line("ccc")}};
  EXPECT_EQ(PlainText(JoinHorizontal({a, sep, c})),
            "aa c\n"
            "a  cc\n"
            "   ccc");
  // The shorter block on the right leaves no trailing filler.
  EXPECT_EQ(PlainText(JoinHorizontal({c, sep, a})),
            "c   aa\n"
            "cc  a\n"
            "ccc ");
}

TEST(Markup, MergesEqualNeighbours) {
  // A foreground of -1 means none, so the last run carries just a bg tag.
  Line l = Line("a", Attr{245}) + Line("b", Attr{245}) + Line("c") + Line("d", Attr{-1, 178});
  EXPECT_EQ(Markup(l), "<fg=245>ab</>c<bg=178>d</>");
  EXPECT_EQ(l.Width(), 4);
}

}  // namespace
}  // namespace sw::ui::tui
