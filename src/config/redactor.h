// Stream URLs replaced by their public identifiers in a whole text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/replace.h"

namespace sw::config {

// Replaces stream URLs by their public identifiers in a text, in one pass: the URL as written,
// and the two forms it takes inside a JSON string (with "&", "<" and ">" as they are, and as
// \u0026, \u003c and \u003e). The longest URL wins where several start at the same place, so
// srt://h:1?streamid=ch1 never cuts srt://h:1?streamid=ch10&passphrase=X in two. A URL that
// equals its own public identifier is left alone.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(const std::vector<std::string>& urls);
  void Add(std::string_view url);
  std::string Apply(std::string_view text) const { return r_.Apply(text); }

 private:
  MultiReplace r_;
};

}  // namespace sw::config
