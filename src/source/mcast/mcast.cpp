/*
 * Receives a multicast group over UDP. New validates the options, then Open resolves the interface
 * and address, creates the socket, binds it and joins the group, and finally passes the descriptor
 * to Start together with the action that leaves the group. Lookups come before the socket exists,
 * so their failures have nothing to release, while a failed bind or join closes it. Preflight
 * works apart from any source: it reads kernel settings and returns warnings about those that can
 * hinder reception.
 */
#include "source/mcast/mcast.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/text.h"

namespace sw::source::mcast {

namespace {

bool parseIPv4(const std::string& s, in_addr& out) {
  return ::inet_pton(AF_INET, s.c_str(), &out) == 1;
}

// Multicast addresses have 1110 as their top four bits, so a first byte from 224 to 239 passes and
// 240 does not. The mask needs host byte order, hence ntohl.
bool isMulticast(in_addr a) { return (ntohl(a.s_addr) & 0xF0000000u) == 0xE0000000u; }

// Looks the interface up and reports whether it can do multicast.
Result<std::pair<unsigned, bool>> lookupInterface(const std::string& name) {
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return Error("no such network interface");
  // The flags ioctl needs a socket to go through; this one serves only for the query.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return dgram::ErrnoError(errno);
  ifreq ifr{};
  // ifr starts zeroed and the last byte is not written, so the name stays terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int rc = ::ioctl(s, SIOCGIFFLAGS, &ifr);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(s);
  if (rc != 0) return dgram::ErrnoError(e);
  return std::pair{idx, (ifr.ifr_flags & IFF_MULTICAST) != 0};
}

// The group requests carry addresses as sockaddr_storage; the port stays 0 because a membership
// has none.
sockaddr_storage v4(in_addr a) {
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  return ss;
}

// Joins (or leaves) the group on ifindex (0: the system's choice), source-specific when ssm.
int membership(int fd, bool join, unsigned ifindex, in_addr group, const in_addr* ssm) {
  // A leave must name the same interface, group and source as its join. The result is that of
  // setsockopt: 0, or -1 with the cause in errno.
  if (ssm != nullptr) {
    group_source_req r{};
    r.gsr_interface = ifindex;
    r.gsr_group = v4(group);
    r.gsr_source = v4(*ssm);
    return ::setsockopt(fd, IPPROTO_IP, join ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP,
                        &r, sizeof r);
  }
  group_req r{};
  r.gr_interface = ifindex;
  r.gr_group = v4(group);
  return ::setsockopt(fd, IPPROTO_IP, join ? MCAST_JOIN_GROUP : MCAST_LEAVE_GROUP, &r, sizeof r);
}

std::optional<int64_t> readInt(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  // Kernel setting files end in a newline, which would make the whole-text check below fail.
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// The base is built before opts is moved into opts_, so it can still read Group. The result of
// parsing the group is not looked at: New must have validated it.
Source::Source(Options opts) : SocketSource("left " + opts.Group), opts_(std::move(opts)) {
  parseIPv4(opts_.Group, group_);
  haveSSM_ = !opts_.SSMSource.empty() && parseIPv4(opts_.SSMSource, ssm_);
}

Result<std::shared_ptr<Source>> New(Options opts) {
  in_addr g{};
  if (!parseIPv4(opts.Group, g)) {
    return Errorf("mcast: grupo inválido {} (se espera IPv4)", Quote(opts.Group));
  }
  if (!isMulticast(g)) {
    return Errorf("mcast: {} no es una dirección multicast (224.0.0.0/4)", opts.Group);
  }
  in_addr s{};
  if (!opts.SSMSource.empty() && !parseIPv4(opts.SSMSource, s)) {
    return Errorf("mcast: source SSM inválido {} (se espera IPv4)", Quote(opts.SSMSource));
  }
  if (opts.Address.empty()) return Error("mcast: falta dirección grupo:puerto");
  return std::make_shared<Source>(std::move(opts));
}

Result<void> Source::Open(const Context& ctx) {
  unsigned ifindex = 0;
  std::string onIface;
  if (!opts_.Interface.empty()) {
    auto ifc = lookupInterface(opts_.Interface);
    if (!ifc.ok()) return Errorf("mcast: interfaz {}: {}", Quote(opts_.Interface), ifc.error());
    if (!ifc->second) {
      return Errorf("mcast: la interfaz {} no soporta multicast", opts_.Interface);
    }
    ifindex = ifc->first;
    onIface = " on " + opts_.Interface;
  }
  auto addr = dgram::ResolveUDP(opts_.Address, true);
  if (!addr.ok()) return Errorf("mcast: dirección {}: {}", Quote(opts_.Address), addr.error());
  // Only the port is taken from Address; the group to bind and join comes from the Group option.
  int port = addr->port();

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("mcast: bind {}: {}", opts_.Address, dgram::ErrnoError(errno));
  // Several streams may listen to the same group and port (other interfaces, other sources).
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  // Bound to the group address, the socket gets only datagrams sent to that group, not others
  // arriving on the same port.
  sin.sin_addr = group_;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    // Some hosts refuse binding to a group address; the port on all addresses works as well.
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      // The cause is taken before close can change errno.
      Error cause = dgram::ErrnoError(errno);
      ::close(fd);
      return Errorf("mcast: bind {}: {}", opts_.Address, cause);
    }
  }
  dgram::DisableMulticastAll(fd);
  std::string suffix = dgram::ConfigureRcvBuf(fd, opts_.RcvBuf);

  if (membership(fd, true, ifindex, group_, haveSSM_ ? &ssm_ : nullptr) != 0) {
    Error cause = dgram::ErrnoError(errno);
    ::close(fd);
    return Errorf("mcast: join {}{}: {}", opts_.Group, onIface, cause);
  }
  std::string detail = fmt::format("joined {}:{}{}", opts_.Group, port, onIface);
  if (haveSSM_) detail += fmt::format(" (SSM from {})", opts_.SSMSource);
  detail += suffix;

  // Captures copies, not the Source, so leaving uses exactly the interface, group and source of
  // the join and does not depend on the object's members.
  auto leave = [ifindex, group = group_, ssm = ssm_, haveSSM = haveSSM_](int sock) {
    membership(sock, false, ifindex, group, haveSSM ? &ssm : nullptr);
  };
  if (!Start(ctx, fd, std::move(detail), leave)) return Error("mcast: fuente cerrada");
  return Ok();
}

// root is the directory that holds sys, so "/proc" reads /proc/sys/net/ipv4/. A setting that is
// missing or not a number gives no warning, and an empty result means none applied.
std::vector<std::string> Preflight(std::string_view iface, std::string_view root) {
  std::vector<std::string> out;
  std::string base = std::string(root) + "/sys/net/ipv4/";
  std::vector<std::string> scopes{"all"};
  // An interface name is a single path component; anything else is not looked up.
  if (!iface.empty() && iface.find('/') == std::string_view::npos && iface != "." &&
      iface != "..") {
    scopes.emplace_back(iface);
  }
  // The IGMP version is forced per interface or for all of them (either one wins).
  for (const auto& scope : scopes) {
    // SSM needs IGMPv3: 0 forces no version and 3 is sufficient, so 1 and 2 are reported.
    if (auto v = readInt(base + "conf/" + scope + "/force_igmp_version"); v && *v != 0 && *v < 3) {
      out.push_back(fmt::format(
          "force_igmp_version={}: IGMPv3 deshabilitado — los joins SSM degradan a ASM (sysctl "
          "net.ipv4.conf.{}.force_igmp_version=0)",
          *v, scope));
    }
  }
  // 20 is the usual Linux default, so only a lowered limit is reported.
  if (auto v = readInt(base + "igmp_max_memberships"); v && *v < 20) {
    out.push_back(
        fmt::format("igmp_max_memberships={}: límite bajo de joins por socket (subir con sysctl "
                    "net.ipv4.igmp_max_memberships)",
                    *v));
  }
  for (const auto& scope : scopes) {
    // 1 is strict mode, which drops a packet when the route back to its sender does not use the
    // interface it came in on; 0 (off) and 2 (loose) pass. Both scopes are read, so there can be
    // two warnings.
    if (auto v = readInt(base + "conf/" + scope + "/rp_filter"); v && *v == 1) {
      out.push_back(fmt::format(
          "rp_filter=1 en {}: puede descartar multicast por reverse-path check (usar rp_filter=2 "
          "loose o 0)",
          Quote(scope)));
    }
  }
  return out;
}

}  // namespace sw::source::mcast
