// Viewer redaction: a viewer never sees a stream's real URL. Every stream is shown under its
// public identifier; identifiers the viewer sends back are translated to the real URLs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "monitor/manager.h"

namespace sw::web {

struct AliasTable {
  std::map<std::string, std::string> toPublic;  // URL -> public identifier
  std::map<std::string, std::string> toReal;    // public identifier -> URL

  // The real URL of a public identifier; any other value unchanged.
  std::string Real(const std::string& v) const;
  bool Knows(const std::string& url) const { return toPublic.count(url) != 0; }
};

// The table of the listed streams.
AliasTable aliasTable(const std::vector<monitor::StreamSpec>& streams);

// The text as it appears inside a JSON string literal (quotes not included), with "<", ">" and
// "&" written as \u003c, \u003e and \u0026.
std::string jsonEscape(std::string_view s);

// Replaces every URL of the table (JSON-escaped form first, then raw) by its public identifier.
std::string redact(const AliasTable& t, std::string_view text);

// The outermost layer of the dashboard: for a viewer, translates the query parameters "id", "a",
// "b" and "source" from public identifiers to URLs, and redacts JSON answers. role gives the
// caller's role; list the streams.
http::Handler redactForViewer(std::function<std::string(const http::Request&)> role,
                              std::function<std::vector<monitor::StreamSpec>()> list,
                              http::Handler next);

}  // namespace sw::web
