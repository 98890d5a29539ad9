/*
 * Escapes text byte by byte for queries and JSON, and replaces many literals in one left-to-right
 * pass. Add files each literal under the offset of its first "://", or as loose when it has none.
 * Apply visits only the marks while there are no loose literals, and otherwise tries every
 * position outside a match; both scans ask longestAt and copy the text between matches unchanged.
 */
#include "base/replace.h"

#include <algorithm>

namespace sw {

namespace {

constexpr std::string_view kMark = "://";

void addLength(std::vector<size_t>& lens, size_t n) {
  // Descending order lets longestAt stop at its first hit: adding 10 to {12, 9} gives {12, 10, 9}.
  auto it = std::lower_bound(lens.begin(), lens.end(), n, std::greater<>());
  if (it == lens.end() || *it != n) lens.insert(it, n);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The unsigned byte keeps both indexes within 0 to 15: byte 0xC3 becomes %C3.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void MultiReplace::Add(std::string from, std::string to) {
  if (from.empty() || to_.count(from)) return;
  size_t mark = from.find(kMark);
  addLength(mark == std::string::npos ? loose_.lens : anchored_[mark].lens, from.size());
  to_.emplace(std::move(from), std::move(to));
}

size_t MultiReplace::longestAt(std::string_view text, size_t start, const group& g) const {
  for (size_t n : g.lens) {
    // Callers keep start within the text, so the subtraction cannot wrap.
    if (n > text.size() - start) continue;
    if (to_.find(text.substr(start, n)) != to_.end()) return n;
  }
  return 0;
}

std::string MultiReplace::Apply(std::string_view text) const {
  if (to_.empty()) return std::string(text);
  return loose_.lens.empty() ? applyAnchored(text) : applyEverywhere(text);
}

// Every match contains the mark, and its first mark sits at the group's offset: matches are met
// in the order of their marks, and for one mark the largest offset is the earliest start.
std::string MultiReplace::applyAnchored(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this is written (or replaced)
  size_t from = 0;
  for (size_t at; (at = text.find(kMark, from)) != std::string_view::npos;) {
    from = at + 1;
    for (const auto& [off, g] : anchored_) {
      // The match must start inside the text and not reach back into replaced text: a mark at 14
      // with offset 4 starts at 10, which is skipped when done is 12.
      if (off > at || at - off < done) continue;
      size_t start = at - off;
      size_t n = longestAt(text, start, g);
      if (n == 0) continue;
      out.append(text.substr(done, start - done));
      out.append(to_.find(text.substr(start, n))->second);
      done = from = start + n;
      break;
    }
  }
  out.append(text.substr(done));
  return out;
}

std::string MultiReplace::applyEverywhere(std::string_view text) const {
  group all = loose_;
  for (const auto& [off, g] : anchored_) {
    // Anchored lengths join the loose ones, so the longest literal at a position still wins across
    // both kinds.
    for (size_t n : g.lens) addLength(all.lens, n);
  }
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t start = 0; start < text.size();) {
    size_t n = longestAt(text, start, all);
    if (n == 0) {
      ++start;
      continue;
    }
    out.append(text.substr(done, start - done));
    out.append(to_.find(text.substr(start, n))->second);
    done = start = start + n;
  }
  out.append(text.substr(done));
  return out;
}

std::string JsonEscape(std::string_view s, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The characters with a short escape, and their escapes in the same order.
  static constexpr std::string_view kShort = "\"\\\b\f\n\r\t";
  static constexpr std::string_view kEscape[] = {"\\\"", "\\\\", "\\b", "\\f", "\\n", "\\r", "\\t"};
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (size_t k = kShort.find(char(c)); k != std::string_view::npos) {
      out += kEscape[k];
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace sw
