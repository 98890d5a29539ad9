// Destination parsing, the passphrase rule and loop detection, as tables.
#include "relay/url.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace sw::relay {
namespace {

// The whole Dest is checked for each URL, so a changed default for an omitted parameter fails here
// as well. Without pkt_size both schemes must give 1316, which is seven TS packets of 188 bytes.
TEST(RelayURLTest, Accepted) {
  struct Case {
    std::string url;
    Dest want;
  };
  // Leaves Latency, StreamID and PBKeyLen at Dest's defaults. The loop below compares them too, so
  // a UDP URL that altered an SRT field would fail.
  auto udp = [](std::string addr, int pkt, int ttl, std::string local, bool mc) {
    Dest d;
    d.Scheme = "udp";
    d.Addr = std::move(addr);
    d.PktSize = pkt;
    d.TTL = ttl;
    d.LocalAddr = std::move(local);
    d.Multicast = mc;
    return d;
  };
  // Leaves TTL, LocalAddr and Multicast at Dest's defaults for the same reason. The latency is a
  // Duration here but plain milliseconds in the URL, so latency=250 must come out as 250 *
  // kMillisecond.
  auto srt = [](std::string addr, int pkt, Duration lat, std::string sid, int keylen) {
    Dest d;
    d.Scheme = "srt";
    d.Addr = std::move(addr);
    d.PktSize = pkt;
    d.Latency = lat;
    d.StreamID = std::move(sid);
    d.PBKeyLen = keylen;
    return d;
  };
  std::vector<Case> cases = {
      {"udp://239.1.1.1:5000?ttl=16", udp("239.1.1.1:5000", 1316, 16, "", true)},
      {"UDP://10.0.0.5:5000", udp("10.0.0.5:5000", 1316, 0, "", false)},
      {"udp://239.1.1.1:5000?pkt_size=1316&localaddr=10.0.0.1",
       udp("239.1.1.1:5000", 1316, 0, "10.0.0.1", true)},
      {"udp://[ff0e::1]:5000?ttl=255&pkt_size=188", udp("[ff0e::1]:5000", 188, 255, "", true)},
      {"udp://receiver.example:5000?pkt_size=1316",
       udp("receiver.example:5000", 1316, 0, "", false)},
      {"srt://10.0.0.9:9000?pkt_size=1316&pbkeylen=24",
       srt("10.0.0.9:9000", 1316, Duration(0), "", 24)},
      {"srt://hub.example:9000?latency=0&streamid=a%2Fb",
       srt("hub.example:9000", 1316, Duration(0), "a/b", 0)},
      {"srt://hub.example:9000?latency=250&pkt_size=1128",
       srt("hub.example:9000", 1128, 250 * kMillisecond, "", 0)},
      {"srt://hub:9000?streamid=" + std::string(512, 's'),
       srt("hub:9000", 1316, Duration(0), std::string(512, 's'), 0)},
  };
  for (const auto& c : cases) {
    Result<Dest> d = ParseURL(c.url);
    // A failed parse ends the test here, before d is dereferenced. The field checks use EXPECT so
    // that one row can report several mismatches.
    ASSERT_TRUE(d.ok()) << c.url << ": " << d.error().Message();
    EXPECT_EQ(d->Scheme, c.want.Scheme) << c.url;
    EXPECT_EQ(d->Addr, c.want.Addr) << c.url;
    EXPECT_EQ(d->PktSize, c.want.PktSize) << c.url;
    EXPECT_EQ(d->TTL, c.want.TTL) << c.url;
    EXPECT_EQ(d->LocalAddr, c.want.LocalAddr) << c.url;
    EXPECT_EQ(d->Multicast, c.want.Multicast) << c.url;
    EXPECT_EQ(d->Latency, c.want.Latency) << c.url;
    EXPECT_EQ(d->StreamID, c.want.StreamID) << c.url;
    EXPECT_EQ(d->PBKeyLen, c.want.PBKeyLen) << c.url;
  }
}

// Messages are compared whole, so rewording one in the parser means changing its row here.
TEST(RelayURLTest, Refused) {
  struct Case {
    std::string url;
    std::string msg;
  };
  // The two pkt_size rules are tested apart: 1000 leaves a remainder of 60 when divided by 188,
  // while 1504 is exactly 8 * 188 and fails only on the size limit, 1472 bytes for UDP and 1456
  // for SRT. The passphrase row uses ten characters, a length ValidatePassphrase accepts, so what
  // is refused is its presence in the URL.
  std::vector<Case> cases = {
      {"udp://10.0.0.1:5000/%zz", "url inválida: invalid URL escape \"%zz\""},
      {"rtp://10.0.0.1:5000", "la salida debe ser udp:// o srt://, no \"rtp\""},
      {"//10.0.0.1:5000", "la salida debe ser udp:// o srt://, no \"\""},
      {"udp://@239.1.1.1:5000",
       "destino con \"@\": el multicast va por dirección, sin @ (udp://239.x.x.x:puerto)"},
      {"udp://239.1.1.1", "destino sin puerto: \"udp://239.1.1.1\""},
      {"udp://239.1.1.1:", "destino sin puerto: \"udp://239.1.1.1:\""},
      {"udp://:5000", "destino sin host: \"udp://:5000\""},
      {"udp://239.1.1.1:5000?ttl=0", "ttl \"0\" inválido: se espera 1..255"},
      {"udp://239.1.1.1:5000?ttl=256", "ttl \"256\" inválido: se espera 1..255"},
      {"udp://239.1.1.1:5000?ttl=x", "ttl \"x\" inválido: se espera 1..255"},
      {"udp://239.1.1.1:5000?pkt_size=0", "pkt_size \"0\" inválido"},
      {"udp://239.1.1.1:5000?pkt_size=1000",
       "pkt_size 1000 no es múltiplo de 188 (un datagrama no puede cortar un paquete TS)"},
      {"udp://239.1.1.1:5000?pkt_size=1504",
       "pkt_size 1504 supera la MTU útil de 1472 bytes: se fragmentaría"},
      {"udp://239.1.1.1:5000?localaddr=eth0", "localaddr \"eth0\" no es una IP"},
      {"udp://239.1.1.1:5000?rcvbuf=1",
       "parámetro \"rcvbuf\" no soportado en la salida UDP (se aceptan pkt_size, ttl, localaddr)"},
      {"udp://10.0.0.1:5000?ttl=4", "ttl solo aplica a multicast; 10.0.0.1 es unicast"},
      {"udp://host.example:5000?localaddr=10.0.0.2",
       "localaddr solo aplica a multicast; host.example es unicast"},
      {"srt://user@10.0.0.1:9000", "destino con \"@\": la salida SRT va srt://host:puerto"},
      {"srt://10.0.0.1", "destino sin puerto: \"srt://10.0.0.1\""},
      {"srt://10.0.0.1:9000?latency=-1", "latency \"-1\" inválido: se esperan milisegundos"},
      {"srt://10.0.0.1:9000?latency=120ms", "latency \"120ms\" inválido: se esperan milisegundos"},
      {"srt://10.0.0.1:9000?pbkeylen=20", "pbkeylen \"20\" inválido: se esperan 16, 24 o 32"},
      {"srt://10.0.0.1:9000?pkt_size=1000",
       "pkt_size 1000 no es múltiplo de 188 (un mensaje no puede cortar un paquete TS)"},
      {"srt://10.0.0.1:9000?pkt_size=1504", "pkt_size 1504 supera el máximo de SRT (1456 bytes)"},
      {"srt://10.0.0.1:9000?streamid=" + std::string(513, 's'),
       "streamid demasiado largo (513 bytes; el máximo es 512)"},
      {"srt://10.0.0.1:9000?passphrase=0123456789",
       "la passphrase no va en la URL: se carga en su propio campo, que no se devuelve por la API "
       "(el destino sí: se muestra en el panel y va al journal)"},
      {"srt://10.0.0.1:9000?mode=listener",
       "parámetro \"mode\" no soportado en la salida SRT (se aceptan latency, streamid, "
       "pbkeylen, pkt_size)"},
      {"srt://239.1.1.1:9000",
       "srt es punto a punto y 239.1.1.1 es multicast: para multicast la salida es udp://"},
      {"srt://0.0.0.0:9000",
       "0.0.0.0 no es un destino: es la dirección comodín (sirve para escuchar, no para "
       "conectarse). Poné el host del servidor SRT"},
      {"srt://[::]:9000",
       ":: no es un destino: es la dirección comodín (sirve para escuchar, no para "
       "conectarse). Poné el host del servidor SRT"},
  };
  for (const auto& c : cases) {
    Result<Dest> d = ParseURL(c.url);
    // A URL accepted by mistake stops the test here, because the error is read on the next line.
    ASSERT_FALSE(d.ok()) << c.url;
    EXPECT_EQ(d.error().Message(), c.msg) << c.url;
  }
}

// An empty passphrase is valid; anything else needs 10 to 80 characters, both ends included.
// Lengths 9 and 81 sit just outside the range, and length 1 shows that only the empty string
// escapes the minimum.
TEST(RelayURLTest, Passphrase) {
  EXPECT_TRUE(ValidatePassphrase("").ok());
  EXPECT_TRUE(ValidatePassphrase(std::string(10, 'p')).ok());
  EXPECT_TRUE(ValidatePassphrase(std::string(80, 'p')).ok());
  for (size_t n : {1u, 9u, 81u}) {
    Result<void> r = ValidatePassphrase(std::string(n, 'p'));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().Message(),
              fmt::format("la passphrase debe tener entre 10 y 80 caracteres (tiene {})", n));
  }
}

// The first address of the host's own interfaces of that family that is not a loopback one;
// empty when there is none.
std::string hostAddress(int family) {
  ifaddrs* list = nullptr;
  // An empty result makes LoopsInto leave out the rows that need a host address, so the test still
  // runs its fixed rows.
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    // An interface entry can have a null ifa_addr, so that is tested before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != family || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    // inet_ntop wants the bare in_addr or in6_addr, which lies at a different offset in each
    // sockaddr type, so the family must be known before the pointer is taken.
    const void* a =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
            : &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    inet_ntop(family, a, buf, sizeof buf);
    if (family == AF_INET6 && std::string(buf).rfind("fe80", 0) == 0) continue;  // needs a zone
    // The brackets keep the colons of an IPv6 address apart from the ":5000" that the callers
    // append. Setting out also ends the loop.
    out = family == AF_INET6 ? "[" + std::string(buf) + "]" : buf;
  }
  // Freed only after the loop, since i points into the list; out holds its own copy of the text.
  freeifaddrs(list);
  return out;
}

// Does this destination reach one of our listeners?
TEST(RelayURLTest, LoopsInto) {
  // The source stays a raw URL because LoopsInto takes it as a string, and it may use forms that
  // ParseURL refuses for a destination, such as an empty host or an "@" before the group.
  struct Case {
    std::string source, dest;
    bool loop;
  };
  std::vector<Case> cases = {
      // A listener on all IPv4 addresses is fed through the loopback, on its port only.
      {"udp://:5000", "udp://127.0.0.1:5000", true},
      {"udp://:5000", "udp://127.0.0.1:5001", false},
      {"udp://:5000", "udp://LocalHost:5000", true},
      {"udp://:5000", "udp://0.0.0.0:5000", true},
      {"udp://:5000", "udp://198.51.100.7:5000", false},
      {"udp://0.0.0.0:5000", "udp://127.0.0.2:5000", true},
      // ... but not over IPv6: the socket is IPv4 only.
      {"rtp://:5000", "udp://[::1]:5000", false},
      // An IPv6 wildcard listener is dual-stack.
      {"udp://[::]:5000", "udp://127.0.0.1:5000", true},
      {"udp://[::]:5000", "udp://[::1]:5000", true},
      {"udp://[::]:5000", "udp://localhost:5000", true},
      {"udp://[::]:5000", "udp://198.51.100.7:5000", false},
      // A listener on one address receives only what is sent to that address, however written.
      {"udp://127.0.0.1:5000", "udp://localhost:5000", true},
      {"udp://localhost:5000", "udp://0.0.0.0:5000", true},
      {"udp://localhost:5000", "udp://127.0.0.1:5000", true},
      {"udp://127.0.0.1:5000", "udp://127.0.0.2:5000", false},
      {"udp://198.51.100.7:5000", "udp://127.0.0.1:5000", false},
      // Multicast: the group.
      {"udp://@239.1.1.1:5000", "udp://239.1.1.1:5000", true},
      {"udp://@239.1.1.1:5000", "udp://239.1.1.2:5000", false},
      // Names that do not resolve compare as written, without regard to case.
      {"udp://Box.Example.invalid:5000", "udp://box.example.invalid:5000", true},
      // Only the transports that can carry it.
      {"srt://:9000", "udp://127.0.0.1:9000", false},
      {"udp://:9000", "srt://127.0.0.1:9000", false},
      {"http://127.0.0.1:9000/x.m3u8", "udp://127.0.0.1:9000", false},
      // SRT needs the same stream ID (both empty counts as equal).
      {"srt://hub.invalid:9000?streamid=A", "srt://hub.invalid:9000?streamid=B", false},
      {"srt://hub.invalid:9000?streamid=A", "srt://HUB.invalid:9000?streamid=A", true},
      {"srt://:9000?mode=listener", "srt://127.0.0.1:9000", true},
      {"srt://:9000?mode=listener", "srt://localhost:9000", true},
      {"srt://[::]:9000?mode=listener", "srt://[::1]:9000", true},
      {"srt://:9000?mode=listener&streamid=A", "srt://127.0.0.1:9000", false},
      // A caller's peer is reached when the destination is the same endpoint.
      {"srt://localhost:9000", "srt://127.0.0.1:9000", true},
      {"srt://localhost:9000", "srt://127.0.0.2:9000", false},
      // An unparsable source never loops.
      {"udp://:5000/%zz", "udp://127.0.0.1:5000", false},
  };
  // The host's own interface addresses reach its wildcard listeners.
  if (std::string v4 = hostAddress(AF_INET); !v4.empty()) {
    // Unlike the fixed rows, these need the interface addresses to be looked up at run time: a
    // wildcard listener must count as reached through an address that appears in neither URL of
    // the source.
    cases.push_back({"udp://:5000", "udp://" + v4 + ":5000", true});
    cases.push_back({"udp://[::]:5000", "udp://" + v4 + ":5000", true});
    cases.push_back({"srt://:9000?mode=listener", "srt://" + v4 + ":9000", true});
    cases.push_back({"udp://127.0.0.1:5000", "udp://" + v4 + ":5000", false});
    // Bound to that very address, the listener is reached.
    cases.push_back({"udp://" + v4 + ":5000", "udp://" + v4 + ":5000", true});
  }
  if (std::string v6 = hostAddress(AF_INET6); !v6.empty()) {
    cases.push_back({"udp://[::]:5000", "udp://" + v6 + ":5000", true});
    // The same split as for [::1] above: a source with no host listens on IPv4 only, so an IPv6
    // destination on the same port misses it, while the [::] source in the row before is reached.
    cases.push_back({"udp://:5000", "udp://" + v6 + ":5000", false});
  }
  for (const auto& c : cases) {
    Result<Dest> d = ParseURL(c.dest);
    // A destination that does not parse stops the test, so a typo in the table cannot pass as "no
    // loop".
    ASSERT_TRUE(d.ok()) << c.dest << ": " << d.error().Message();
    // The source goes in unparsed, so the "%zz" row checks that LoopsInto itself answers false for
    // a source it cannot read.
    EXPECT_EQ(LoopsInto(c.source, *d), c.loop) << c.source << " -> " << c.dest;
  }
}

}  // namespace
}  // namespace sw::relay
