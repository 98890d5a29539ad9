// Escaping of texts for query strings and JSON string literals, and replacement of many texts in
// one pass.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sw {

// Query-string escaping: unreserved characters kept, space as "+", every other byte as %XX.
std::string QueryEscape(std::string_view s);
// (The reverse is config::QueryUnescape.)

// Replaces many literal texts in one pass over the input. Where several of them start at the
// same place the longest wins, the earliest start wins over a later one, and replaced text is
// never searched again: a text that is a prefix of another can never cut the longer one in two.
// Texts that contain "://" (URLs in every form) are found through that mark, so the cost grows
// with the number of marks in the input, not with the number of texts; others are looked for at
// every position.
class MultiReplace {
 public:
  // Adds a replacement; an empty `from` is ignored and a repeated one keeps the first `to`.
  void Add(std::string from, std::string to);
  bool Empty() const { return to_.empty(); }
  std::string Apply(std::string_view text) const;

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct group {
    std::vector<size_t> lens;  // distinct lengths, longest first
  };
  // The length of the longest text of g found at start, 0 for none.
  size_t longestAt(std::string_view text, size_t start, const group& g) const;
  std::string applyAnchored(std::string_view text) const;
  std::string applyEverywhere(std::string_view text) const;

  std::unordered_map<std::string, std::string, hash, std::equal_to<>> to_;
  // Texts with "://", grouped by the offset of its first occurrence (largest offset first, that
  // is the earliest start for a given mark).
  std::map<size_t, group, std::greater<>> anchored_;
  group loose_;  // texts without the mark
};

// The text as it stands inside a JSON string literal, quotes not included: quotes, backslashes
// and control characters escaped. html: "<", ">" and "&" also written as \u003c, \u003e and
// \u0026, as HTML-safe JSON writers do.
std::string JsonEscape(std::string_view s, bool html);

}  // namespace sw
