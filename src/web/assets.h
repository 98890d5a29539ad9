// The dashboard's files, embedded in the program at build time from one directory tree
// (static/index.html, static/app.js, static/login.html, static/fonts/*.woff2, img/*.png; plus
// static/app.js.gz, the bundle compressed once at build time).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sw::web::assets {

struct Entry {
  const char* Name;  // relative to the root, "/"-separated
  const char* Begin;
  const char* End;
};

// Every embedded file.
const std::vector<Entry>& All();

// The content of the file of that name, when it is embedded.
std::optional<std::string_view> Find(std::string_view name);

// The validator of a content: a double quote, the first 8 bytes of its SHA-256 as 16 lower-case
// hex digits, a double quote.
std::string ETag(std::string_view content);

}  // namespace sw::web::assets
