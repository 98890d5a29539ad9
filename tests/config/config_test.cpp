/*
 * Checks what a stream URL parses into and what may be shown of it afterwards. The parse tests
 * compare either every expected field or the whole error message, so rewording a message means
 * editing its row. The public-form tests hang together: an identifier is the public URL itself, or
 * that URL plus a hash of the input, and the redactor must put that same identifier into larger
 * text. No state is shared between tests, so rows can be added or moved freely.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "base/replace.h"
#include "config/redactor.h"

namespace sw::config {
namespace {

using namespace std::chrono_literals;

TEST(ConfigParse, TransportsAndOptions) {
  struct Case {
    std::string url;
    std::string kind, address, group = "", iface = "", source = "";
    bool rtp = false;
    // Zero can only mean "not given", because Parse refuses an explicit rcvbuf=0 (see the Errors
    // test).
    int rcvbuf = 0;
  };
  const Case cases[] = {
      {"udp://@239.1.1.1:5000", "multicast", "239.1.1.1:5000", "239.1.1.1"},
      {"udp://239.1.1.1:5000", "multicast", "239.1.1.1:5000", "239.1.1.1"},
      {"udp://:1234", "udp", ":1234"},
      {"udp://10.0.0.5:1234?iface=eth1&source=1.2.3.4", "udp", "10.0.0.5:1234"},
      {"udp://@10.0.0.5:1234", "multicast", "10.0.0.5:1234", "10.0.0.5"},
      {"rtp://@239.1.1.1:5000?iface=eth1", "multicast", "239.1.1.1:5000", "239.1.1.1", "eth1", "",
       true},
      {"rtp://:5004", "udp", ":5004", "", "", "", true},
      {"udp://@239.1.1.1:5000?iface=eth1&source=10.0.0.9&rcvbuf=8388608", "multicast",
       "239.1.1.1:5000", "239.1.1.1", "eth1", "10.0.0.9", false, 8388608},
      {"udp://[ff02::1]:5000", "multicast", "[ff02::1]:5000", "ff02::1"},
      {"udp://[::ffff:239.0.0.1]:5000", "multicast", "[::ffff:239.0.0.1]:5000", "::ffff:239.0.0.1"},
      {"udp://[::1]:5000", "udp", "[::1]:5000"},
      // A link-local address with its zone (RFC 6874): unicast, kept as written.
      {"udp://[fe80::1%25eth0]:5000", "udp", "[fe80::1%25eth0]:5000"},
      {"rtp://[ff02::1%25eth0]:5000", "multicast", "[ff02::1%25eth0]:5000", "ff02::1%25eth0", "",
       "", true},
      {"UDP://:1234?rcvbuf=1&rcvbuf=abc", "udp", ":1234", "", "", "", false, 1},
      {"udp://:1234?rcvbuf=", "udp", ":1234"},  // empty counts as not given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Parse(c.url);
    // A failed parse has no value to read through r->, so the test has to stop here rather than go
    // on to the fields.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Raw, c.url);
    EXPECT_EQ(r->Kind, c.kind);
    EXPECT_EQ(r->Address, c.address);
    EXPECT_EQ(r->Group, c.group);
    EXPECT_EQ(r->Interface, c.iface);
    EXPECT_EQ(r->SSMSource, c.source);
    EXPECT_EQ(r->RTP, c.rtp);
    EXPECT_EQ(r->RcvBuf, c.rcvbuf);
    // Without header options the optional stays unset; an empty map would fail here.
    EXPECT_FALSE(r->Headers.has_value());
  }
}

TEST(ConfigParse, SRT) {
  struct Case {
    std::string url, mode, address;
    Duration latency;
    std::string passphrase = "", streamid = "";
  };
  const Case cases[] = {
      {"srt://:6000", "listener", ":6000", 0ms},
      {"srt://10.0.0.5:6000", "caller", "10.0.0.5:6000", 0ms},
      {"srt://10.0.0.5:6000?mode=listener", "listener", "10.0.0.5:6000", 0ms},
      {"srt://h:6000?latency=200", "caller", "h:6000", 200ms},
      {"srt://h:6000?latency=200ms", "caller", "h:6000", 200ms},
      {"srt://h:6000?latency=0.2s", "caller", "h:6000", 200ms},
      {"srt://h:6000?latency=0", "caller", "h:6000", 0ms},
      {"srt://:6000?passphrase=a%20b+c&streamid=%23!::r=live", "listener", ":6000", 0ms, "a b c",
       "#!::r=live"},
      // A literal "%" that is no escape stays as written.
      {"srt://:6000?passphrase=100%zz", "listener", ":6000", 0ms, "100%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Parse(c.url);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Kind, "srt");
    EXPECT_EQ(r->Mode, c.mode);
    EXPECT_EQ(r->Address, c.address);
    EXPECT_EQ(r->Latency, c.latency);
    EXPECT_EQ(r->Passphrase, c.passphrase);
    EXPECT_EQ(r->StreamID, c.streamid);
  }
}

TEST(ConfigParse, HLS) {
  auto r = Parse("https://cdn.example/live/index.m3u8?sw_variant=lowest&sw_timeout=5s&foo=1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Kind, "hls");
  // The sw_ options are for the agent, so they are cut out of the address and only foo=1 is left
  // for the origin.
  EXPECT_EQ(r->Address, "https://cdn.example/live/index.m3u8?foo=1");
  EXPECT_EQ(r->Variant, "lowest");
  EXPECT_EQ(r->Timeout, 5s);
  EXPECT_FALSE(r->Headers.has_value());

  // Upper-case SW_VARIANT is not the option but still never reaches the server; the other
  // parameters keep their order and spelling.
  r = Parse("HTTP://u:p@h/p.m3u8?a=1&SW_VARIANT=lowest&tok=x%2By&sw_hdr_x=1#frag");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Variant, "");
  // Only the scheme changes its spelling, to lower case. User info and fragment stay, and x%2By
  // must not be decoded and written again, or a signed token could stop matching.
  EXPECT_EQ(r->Address, "http://u:p@h/p.m3u8?a=1&tok=x%2By#frag");

  // Header names are brought to one spelling before they are compared, so x-api-key and X-API-KEY
  // are the same header and the first value, k1, is kept. The bearer token turns into an
  // Authorization header.
  r = Parse("http://h/p.m3u8?sw_variant=-2&sw_hdr_x-api-key=k1&sw_hdr_X-API-KEY=k2&sw_bearer=t0k");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Address, "http://h/p.m3u8");
  EXPECT_EQ(r->Variant, "-2");
  std::map<std::string, std::string> want{{"X-Api-Key", "k1"}, {"Authorization", "Bearer t0k"}};
  // Comparing the optional with a plain map also fails when the optional is unset, so no separate
  // check is needed.
  EXPECT_EQ(r->Headers, want);

  // An explicit Authorization header wins over sw_bearer, whatever the order.
  r = Parse("http://h/p.m3u8?sw_bearer=t0k&SW_HDR_authorization=Basic%20eA==");
  ASSERT_TRUE(r.ok());
  want = {{"Authorization", "Basic eA=="}};
  EXPECT_EQ(r->Headers, want);

  // An empty bearer counts as not given; otherwise the request would carry an Authorization header
  // with no token.
  r = Parse("http://h/p.m3u8?sw_bearer=&sw_variant=highest");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Headers.has_value());
  EXPECT_EQ(r->Variant, "highest");
}

TEST(ConfigParse, Errors) {
  // Messages start with the scheme, except that http and https URLs use "hls". Checks run on
  // decoded values: %0D%0A in a header value would end its line and start another header, so it is
  // refused. Header and bearer messages name the option but not its value. A timeout needs a unit,
  // so sw_timeout=10 fails although latency=200 is accepted, and mode is case-sensitive.
  const std::pair<std::string, std::string> cases[] = {
      {"udp://10.0.0.5", "udp: falta puerto"},
      {"rtp://@239.1.1.1", "rtp: falta puerto"},
      {"udp:5000", "udp: falta puerto"},
      {"udp://:1234?rcvbuf=0", R"(udp: rcvbuf inválido "0")"},
      {"rtp://:1234?rcvbuf=x", R"(rtp: rcvbuf inválido "x")"},
      {"udp://:1234?rcvbuf=4294967296", R"(udp: rcvbuf inválido "4294967296")"},
      {"srt://host", "srt: falta puerto (srt://host:puerto)"},
      {"srt://host:", "srt: falta puerto (srt://host:puerto)"},
      {"srt://:6000?mode=caller", "srt: mode=caller requiere host"},
      {"srt://h:6000?mode=Caller", R"(srt: mode="Caller" inválido (caller|listener))"},
      {"srt://h:6000?latency=-5", R"(srt: latency inválida "-5")"},
      {"srt://h:6000?latency=-5ms", R"(srt: latency inválida "-5ms")"},
      {"srt://h:6000?latency=abc", R"(srt: latency inválida "abc")"},
      {"srt://h:6000?latency=99999999999999999", R"(srt: latency inválida "99999999999999999")"},
      {"http://h/p?sw_variant=best", R"(hls: sw_variant="best" inválido (highest|lowest|N))"},
      {"http://h/p?sw_timeout=0s", R"(hls: sw_timeout inválido "0s")"},
      {"http://h/p?sw_timeout=10", R"(hls: sw_timeout inválido "10")"},
      {"http://h/p?sw_hdr_=x", "hls: sw_hdr_ sin nombre de header"},
      {"http://h/p?SW_HDR_=x", "hls: SW_HDR_ sin nombre de header"},
      {"http://h/p?sw_hdr_x=a%0D%0AHost:evil", R"(hls: header inválido "sw_hdr_x")"},
      {"http://h/p?sw_hdr_x%0a=a", "hls: header inválido \"sw_hdr_x\\n\""},
      {"http://h/p?sw_hdr_x=a%00", R"(hls: header inválido "sw_hdr_x")"},
      {"http://h/p?sw_bearer=a%0Db", "hls: sw_bearer inválido"},
      // Only token names, and none that frames or routes the request.
      {"http://h/p?sw_hdr_x%20y=1", R"(hls: header inválido "sw_hdr_x y")"},
      {"http://h/p?sw_hdr_x:y=1", R"(hls: header inválido "sw_hdr_x:y")"},
      {"http://h/p?sw_hdr_host=evil", R"(hls: header inválido "sw_hdr_host")"},
      {"http://h/p?sw_hdr_Content-Length=0", R"(hls: header inválido "sw_hdr_Content-Length")"},
      {"http://h/p?sw_hdr_transfer-encoding=chunked",
       R"(hls: header inválido "sw_hdr_transfer-encoding")"},
      {"http://h/p?sw_hdr_Connection=close", R"(hls: header inválido "sw_hdr_Connection")"},
      {"ftp://h/x", R"(esquema no soportado "ftp" (srt://, udp://, rtp://, http(s)://))"},
      {"239.1.1.1:5000",
       R"(URL inválida "239.1.1.1:5000": first path segment in URL cannot contain colon)"},
      {"udp://h:abc", R"(URL inválida "udp://h:abc": invalid port ":abc" after host)"},
      {"udp://@[ff02::1:5000", R"(URL inválida "udp://@[ff02::1:5000": missing ']' in host)"},
      {"udp://a b:5000", R"(URL inválida "udp://a b:5000": invalid character " " in host name)"},
      {"http://h/%zz", R"(URL inválida "http://h/%zz": invalid URL escape "%zz")"},
      {"udp://:1\n", "URL inválida \"udp://:1\\n\": invalid control character in URL"},
      {"", R"(esquema no soportado "" (srt://, udp://, rtp://, http(s)://))"},
  };
  for (const auto& [url, msg] : cases) {
    SCOPED_TRACE(url);
    auto r = Parse(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), msg);
  }
  // The parser's error stays attached as the cause.
  auto r = Parse("udp://h:abc");
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().Cause().has_value());
  // The cause carries only the inner text; the outer message is what adds the "URL inválida"
  // prefix and the quoted URL.
  EXPECT_EQ(r.error().Cause()->Message(), R"(invalid port ":abc" after host)");
}

TEST(ConfigPublic, PublicURLAndID) {
  struct Case {
    // An empty publicID means the row does not spell out the hash; the identifier is then checked
    // only by the rules in the loop.
    std::string url, publicURL, publicID;
  };
  const Case cases[] = {
      {"srt://:6000?passphrase=supersecreto1", "srt://:6000", ""},
      {"udp://@239.1.1.1:5000?iface=eth1", "udp://@239.1.1.1:5000",
       "udp://@239.1.1.1:5000#a73a4459"},
      {"udp://:1234", "udp://:1234", "udp://:1234"},
      {"udp://:1234?rcvbuf=8388608", "udp://:1234", "udp://:1234#0cfae24d"},
      {"https://user:pw@cdn.example/a/b.m3u8/?x=1#f", "https://cdn.example/a/b.m3u8", ""},
      {"https://cdn.example/a/", "https://cdn.example/a", "https://cdn.example/a"},
      {"HTTP://cdn.example//", "http://cdn.example", "http://cdn.example"},
      {"udp://:1234#frag", "udp://:1234", "udp://:1234"},
      {"no url here", "…", ""},
      {"udp://", "udp://…", ""},
      {"srt://[::1:6000?passphrase=x", "srt://…", ""},
      // Whatever stands before "://" is shown only when it is a scheme.
      {"my secret://x", "…", ""},
      // Without a scheme there is no URL to show, even when an authority parses.
      {"//user:pw@h:1/x?token=y", "…", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PublicURL(c.url), c.publicURL);
    std::string id = PublicID(c.url);
    if (!c.publicID.empty()) {
      EXPECT_EQ(id, c.publicID);
    }
    // The hash is taken over the URL as given, not over its public form, so anything hidden from
    // the public form still tells two streams apart.
    if (id != c.publicURL) {
      EXPECT_EQ(id, c.publicURL + "#" + ShortHash(c.url));
    }
    // IsPublicID accepts only the form with a hash, so an identifier equal to the bare public URL
    // has to be allowed separately.
    EXPECT_TRUE(id == c.publicURL || IsPublicID(id)) << id;
    EXPECT_EQ(PublicID(id), id);
  }
  // The first eight hex digits of the SHA-256 of "abc".
  EXPECT_EQ(ShortHash("abc"), "ba7816bf");
  // URLs that differ only in a secret get different identifiers.
  EXPECT_NE(PublicID("srt://:6000?passphrase=aaaaaaaaaa"),
            PublicID("srt://:6000?passphrase=bbbbbbbbbb"));
}

TEST(ConfigPublic, IsPublicID) {
  // The form is a prefix, "#" and exactly eight lower-case hex digits; seven digits or upper case
  // fail. A query or a user name in the prefix rules it out, but a bare "@" is allowed because
  // multicast URLs keep it. Only the last "#" matters, so a#b#0cfae24d passes.
  const std::pair<std::string, bool> cases[] = {
      {"udp://:1234#0cfae24d", true},
      {"udp://:1234#0CFAE24D", false},
      {"udp://:1234#0cfae24", false},
      {"udp://:1234?x=1#0cfae24d", false},
      {"udp://u:p@h:1#0cfae24d", false},
      {"udp://@h:1#0cfae24d", true},
      {"udp://:1234", false},
      {"a#b#0cfae24d", true},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(IsPublicID(s), want) << s;
}

// Names match without regard to case and by whole words, split at "_", "-" or a change of case:
// api_key and apiKey are masked, while keyframes and author merely contain "key" and "auth" and
// stay.
TEST(ConfigRedactSecrets, Cases) {
  // Unlike PublicURL this keeps the query readable and replaces just the values. A value runs from
  // the first "=" to the next separator, so passphrase=a=b becomes passphrase=*** with nothing of
  // "=b" left.
  const std::pair<std::string, std::string> cases[] = {
      {"srt://h:6000?latency=200", "srt://h:6000?latency=200"},
      {"srt://:6000?passphrase=abcdefghij&latency=200", "srt://:6000?passphrase=***&latency=200"},
      {"https://user:pw@cdn.example/live/a.m3u8", "https://cdn.example/live/a.m3u8"},
      {"https://user:pw@cdn.example/live/", "https://cdn.example/live/"},
      {"udp://@239.1.1.1:5000?iface=eth1", "udp://@239.1.1.1:5000?iface=eth1"},
      {"https://h/p.m3u8?TOKEN=a&Key=b&secret=c&password=d&auth=e&sig=f&signature=g&hmac=h&"
       "hdnts=i&sw_bearer=j&sw_hdr_X-Api-Key=k&SW_HDR_y=l&x=1#frag",
       "https://h/p.m3u8?TOKEN=***&Key=***&secret=***&password=***&auth=***&sig=***&"
       "signature=***&hmac=***&hdnts=***&sw_bearer=***&sw_hdr_X-Api-Key=***&SW_HDR_y=***&x=1"},
      // An empty secret reveals nothing: unchanged.
      {"srt://:6000?passphrase=&x=1#f", "srt://:6000?passphrase=&x=1#f"},
      // Pieces without "=" and other pieces stay as written; encoded names are recognised.
      {"srt://:6000?token&pass%70hrase=abc&&latency=1",
       "srt://:6000?token&pass%70hrase=***&&latency=1"},
      {"srt://:6000?passphrase=a=b", "srt://:6000?passphrase=***"},
      // Names are matched by their words too; md5 signs URLs.
      {"https://h/a.m3u8?access_token=t&api_key=k&X-Amz-Signature=s&X-Amz-Credential=c&"
       "apiKey=a&md5=m&Policy=p&keyframes=1&author=x",
       "https://h/a.m3u8?access_token=***&api_key=***&X-Amz-Signature=***&X-Amz-Credential=***&"
       "apiKey=***&md5=***&Policy=p&keyframes=1&author=x"},
      // Parameters separated by ";" are masked one by one.
      {"https://h/a.m3u8?a=1;token=t;b=2&c=3", "https://h/a.m3u8?a=1;token=***;b=2&c=3"},
      {"https://h/a.m3u8?a=1;token=", "https://h/a.m3u8?a=1;token="},
      {"udp://@:5000", "udp://@:5000"},
      {"not a url", "…"},
      {"//user:pw@h:1/x", "…"},
      {"srt://[::1", "srt://…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactSecrets(in), want) << in;
}

TEST(ConfigRedactor, URLsThatArePrefixesOfEachOther) {
  struct Case {
    std::vector<std::string> urls;
    // What a wrong cut would leave behind. If streamid=ch1 were replaced first inside the URL with
    // ch10, the text would go on with "0&passphrase=X9secret" after the identifier.
    std::string secret;
  };
  // Each pair in both orders of listing: the shorter URL must never cut the longer one in two.
  const std::vector<Case> cases = {
      {{"srt://h:1?streamid=ch1", "srt://h:1?streamid=ch10&passphrase=X9secret"}, "X9secret"},
      {{"srt://h:1?streamid=ch10&passphrase=X9secret", "srt://h:1?streamid=ch1"}, "X9secret"},
      {{"udp://:5000?token=T0k", "udp://:5000?token=T0k&sig=S1gsecret"}, "S1gsecret"},
      {{"https://cdn/a.m3u8?token=AAA", "https://cdn/a.m3u8?token=AAAB<&>"}, "AAAB"},
  };
  for (const Case& c : cases) {
    Redactor r(c.urls);
    for (const std::string& u : c.urls) {
      const std::string pub = PublicID(u);
      // As written, in the JSON writer's form and in the HTML-safe JSON form.
      for (bool html : {false, true}) {
        // The URL appears three times: as a member's value, as an array element and bare. With
        // html set the JSON spelling can differ from the plain one, which the row ending in <&>
        // brings out, so the redactor has to recognise each form.
        std::string text = "{\"a\":\"" + JsonEscape(u, html) + "\",\"b\":[\"" +
                           JsonEscape(u, html) + "\"]} " + u + " end";
        std::string got = r.Apply(text);
        // The identifier is expected in the same escaping as the URL it replaces, so the
        // surrounding JSON stays valid.
        EXPECT_EQ(got, "{\"a\":\"" + JsonEscape(pub, html) + "\",\"b\":[\"" +
                           JsonEscape(pub, html) + "\"]} " + pub + " end")
            << u;
        EXPECT_EQ(got.find(c.secret), std::string::npos) << got;
      }
    }
  }
  // A URL that is its own public identifier stays; text around the URLs is untouched.
  Redactor r({"udp://:5000", "udp://:5000?rcvbuf=1"});
  // The first URL is a prefix of the second and also its own identifier, so it must neither change
  // nor hide the longer match.
  EXPECT_EQ(r.Apply("x udp://:5000 udp://:5000?rcvbuf=1 y"),
            "x udp://:5000 " + PublicID("udp://:5000?rcvbuf=1") + " y");
}

}  // namespace
}  // namespace sw::config
