/*
 * Checks how a trusted proxy list is read from text and what it then does with a request: finding
 * the client address, deciding whether the client used HTTPS, and filling an audit entry. Requests
 * are built in memory, so no listener or socket takes part. ParseTrustedProxies supplies the list
 * where one is needed, and a default-constructed TrustedProxies stands for trusting nobody. The
 * cases are mostly tables walked by a loop, with SCOPED_TRACE naming the failing row.
 */
#include "audit/proxy.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace sw::audit {
namespace {

TEST(TrustedProxies, Parse) {
  struct Case {
    std::string in, canonical, err;
  };
  const Case cases[] = {
      {"10.0.0.1, 192.168.0.0/24", "10.0.0.1/32,192.168.0.0/24", ""},
      {" 10.1.2.3/24 ,, ::1 ", "10.1.2.0/24,::1/128", ""},
      {"::ffff:10.0.0.7", "10.0.0.7/32", ""},
      {"2001:db8::5/32", "2001:db8::/32", ""},
      {"off", "", ""},
      {"  ", "", ""},
      {"10.0.0.300", "", "proxy de confianza \"10.0.0.300\" inválido: no es una dirección IP"},
      {"10.0.0.1,proxy.local", "",
       "proxy de confianza \"proxy.local\" inválido: no es una dirección IP"},
      {"10.0.0.0/33", "", "proxy de confianza \"10.0.0.0/33\" inválido: no es un prefijo CIDR"},
      {"10.0.0.0/-1", "", "proxy de confianza \"10.0.0.0/-1\" inválido: no es un prefijo CIDR"},
      {"10.0.0.0/", "", "proxy de confianza \"10.0.0.0/\" inválido: no es un prefijo CIDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<TrustedProxies> r = ParseTrustedProxies(c.in);
    // One bad item refuses the whole list, and the message quotes that item alone. The row ends
    // here because a failed Result has no list to print.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->String(), c.canonical);
  }
}

http::Request request(std::string remote, std::vector<std::string> xff = {},
                      std::string proto = "") {
  http::Request req;
  req.Method = "GET";
  req.Path = "/";
  req.RemoteAddr = std::move(remote);
  // Add keeps each element as a header line of its own, which the two-line case below depends on.
  for (const std::string& h : xff) req.Header.Add("X-Forwarded-For", h);
  if (!proto.empty()) req.Header.Set("X-Forwarded-Proto", proto);
  return req;
}

TEST(TrustedProxies, ResolveBelievesOnlyListedProxies) {
  struct Case {
    std::string list, remote;
    std::vector<std::string> xff;
    std::string ip, via;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1:4000", {"1.2.3.4, 10.0.0.1"}, "1.2.3.4", "10.0.0.1"},
      {"10.0.0.1", "5.6.7.8:4000", {"1.2.3.4, 10.0.0.1"}, "5.6.7.8", ""},
      // A client's own forged items sit left of the real address and are never reached.
      {"10.0.0.0/8", "10.0.0.1:1", {"6.6.6.6, 1.2.3.4, 10.9.9.9"}, "1.2.3.4", "10.9.9.9"},
      // A second header line counts as appended to the first.
      {"10.0.0.0/8", "10.0.0.1:1", {"6.6.6.6", "1.2.3.4"}, "1.2.3.4", "10.0.0.1"},
      // Every item trusted, or no header: the leftmost trusted hop, no via.
      {"10.0.0.0/8", "10.0.0.1:1", {"10.0.0.3, , 10.0.0.2"}, "10.0.0.3", ""},
      {"10.0.0.1", "10.0.0.1:1", {}, "10.0.0.1", ""},
      {"", "1.2.3.4:1", {"9.9.9.9"}, "1.2.3.4", ""},
      // Dual-stack listeners see IPv4 clients as mapped addresses.
      {"127.0.0.1", "[::ffff:127.0.0.1]:1", {"1.2.3.4"}, "1.2.3.4", "127.0.0.1"},
      {"::1", "[::1]:80", {"2001:db8::9"}, "2001:db8::9", "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " " + c.remote);
    Result<TrustedProxies> p = ParseTrustedProxies(c.list);
    ASSERT_TRUE(p);
    auto [ip, via] = p->Resolve(request(c.remote, c.xff));
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(via, c.via);
  }
}

// Only the first item of X-Forwarded-Proto counts, trimmed and without regard to case, so " HTTPS
// , http" passes and "http, https" does not. The peer must also be listed, which an empty list
// rules out.
TEST(TrustedProxies, HTTPSOnlyFromAListedProxy) {
  TrustedProxies p = *ParseTrustedProxies("10.0.0.1");
  EXPECT_TRUE(p.HTTPS(request("10.0.0.1:1", {}, " HTTPS , http")));
  EXPECT_FALSE(p.HTTPS(request("10.0.0.1:1", {}, "http, https")));
  EXPECT_FALSE(p.HTTPS(request("10.0.0.2:1", {}, "https")));
  EXPECT_FALSE(TrustedProxies().HTTPS(request("10.0.0.1:1", {}, "https")));
}

// A single stream is named in target, while an array, at the top level or under "streams", only
// gives a count. An empty url falls back to id, a missing content type is read as JSON, and a body
// that doesn't fit leaves both fields empty.
TEST(TrustedProxies, WriteEntryNamesTheStreamOrCountsThem) {
  const std::string secretURL = "srt://host:9000?passphrase=abcdefghijklmnop";
  struct Case {
    std::string method, query, contentType, body, target;
    int64_t items;
  };
  const Case cases[] = {
      {"POST", "", "application/json", R"([{"url":"a"},{"url":"b"}])", "", 2},
      {"POST", "", "", R"( {"url":" )" + secretURL + R"( "} )", config::PublicID(secretURL), 0},
      {"PATCH", "", "application/json; charset=utf-8", R"({"url":"","id":"udp://:5000"})",
       "udp://:5000", 0},
      {"POST", "", "application/json", R"({"streams":["a","b","c"],"url":"x"})", "", 3},
      {"POST", "", "application/json", R"({"streams":5})", "", 0},
      {"DELETE", "id=" + secretURL, "", "", config::PublicID(secretURL), 0},
      {"POST", "", "text/plain", R"({"url":"udp://:1"})", "", 0},
      {"POST", "", "application/json", R"([{"url":1}])", "", 0},
      {"POST", "", "application/json", "not json", "", 0},
  };
  TrustedProxies p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    http::Request req = request("192.0.2.1:5555");
    req.Method = c.method;
    req.Path = "/api/streams";
    req.Query = c.query;
    req.Body = c.body;
    // Nothing parses these requests from the wire, so the length header has to be set by hand to
    // match the body.
    if (!c.body.empty()) req.Header.Set("Content-Length", std::to_string(c.body.size()));
    if (!c.contentType.empty()) req.Header.Set("Content-Type", c.contentType);
    Entry e = p.FromRequest(req, "admin", "root");
    EXPECT_EQ(e.action, "write");
    EXPECT_EQ(e.ip, "192.0.2.1");
    EXPECT_EQ(e.role, "admin");
    EXPECT_EQ(e.user, "root");
    EXPECT_EQ(e.method, c.method);
    EXPECT_EQ(e.path, "/api/streams");
    EXPECT_EQ(e.target, c.target);
    EXPECT_EQ(e.items, c.items);
  }
}

}  // namespace
}  // namespace sw::audit
