// Generic URL syntax used by the stream URL grammar. Lenient where real stream URLs need it (query
// text is not validated, so passphrases and signed tokens pass as written) and strict where a
// mistake would change what is contacted (host, port, escapes).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sw::config {

struct URL {
  std::string scheme;    // lower case; empty when the text has none
  std::string opaque;    // "scheme:rest" forms without "//"
  bool hasUser = false;  // the authority carried an "@"
  std::string userinfo;  // raw text before the "@"
  std::string host;      // raw host[:port] as written
  std::string path;      // raw (still escaped)
  std::string rawQuery;  // raw text after "?"
  std::string fragment;  // raw text after "#"

  // Host without port and without IPv6 brackets; the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
};

// Parses the text; the error message is the parser's own (English, like most URL parsers).
Result<URL> ParseURL(std::string_view text);

// Percent-decoding of one query component ("+" is a space). Invalid escapes leave the text as
// written rather than losing the parameter.
std::string QueryUnescape(std::string_view s);

// The query as (name, value) pairs in order, decoded. Empty pieces are skipped.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs ParseQuery(std::string_view rawQuery);

// Splits text at every sep.
std::vector<std::string_view> Split(std::string_view text, char sep);

}  // namespace sw::config
