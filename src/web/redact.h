// Viewer redaction: a viewer never sees a stream's real URL. Every stream is shown under its
// public identifier; identifiers the viewer sends back are translated to the real URLs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/redactor.h"
#include "http/server.h"
#include "monitor/manager.h"

namespace sw::web {

struct AliasTable {
  std::map<std::string, std::string> toPublic;  // URL -> public identifier
  std::map<std::string, std::string> toReal;    // public identifier -> URL

  // The real URL of a public identifier; any other value unchanged.
  std::string Real(const std::string& v) const;
  bool Knows(const std::string& url) const { return toPublic.count(url) != 0; }

  // The redactor of toPublic, built on first use and again when entries have been added.
  const config::Redactor& Redactor() const;

 private:
  mutable std::shared_ptr<const config::Redactor> redactor_;
  mutable size_t redactorFor_ = 0;
};

// The table of the listed streams.
AliasTable aliasTable(const std::vector<monitor::StreamSpec>& streams);

// The text as it appears inside a JSON string literal (quotes not included), with "<", ">" and
// "&" written as \u003c, \u003e and \u0026.
std::string jsonEscape(std::string_view s);

// What a viewer may see of a JSON text: every URL of the table (as written and in its JSON-escaped
// forms) replaced by its public identifier in one pass, longest URL first, and the stream id that
// an SRT publisher brought masked in status details ("(streamid=***)").
std::string redact(const AliasTable& t, std::string_view text);

// A JSON answer for a viewer: every object key that is a URL and every URL under a member that
// names a stream or a destination ("source", "SourceID", "id", "url", "dest", ...) replaced by its
// public identifier, whether the stream is listed or not (removed, re-addressed). False when
// nothing changed (the text is then left as it was).
bool publishIDs(Json& j);

// The outermost layer of the dashboard: for a viewer, translates the query parameters "id", "a",
// "b" and "source" from public identifiers to URLs, and redacts JSON answers. role gives the
// caller's role; list the streams.
http::Handler redactForViewer(std::function<std::string(const http::Request&)> role,
                              std::function<std::vector<monitor::StreamSpec>()> list,
                              http::Handler next);

}  // namespace sw::web
