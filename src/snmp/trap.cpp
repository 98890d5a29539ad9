/*
 * Open validates the target, builds a transport string from it and returns a TrapSession that owns
 * the net-snmp handle until its destructor closes it. Send builds one PDU for each job, with the
 * uptime and the notification's identifier ahead of the agent's own objects, and passes it to that
 * handle. The snmp_sess_ calls work on this one handle instead of the library's shared session
 * list. Errors come back as results, with texts that the library allocates and this code frees.
 */
#include "snmp/trap.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace sw::snmp {

namespace {

// Prepares the library once: no configuration files read, no persistent files written, nothing
// logged by the library itself (its failures come back as error values). MIBs are never loaded
// because init_snmp, which loads them, is never called.
void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
    netsnmp_session s;
    snmp_sess_init(&s);  // the library's own one-time set-up (transports, request ids)
  });
}

// Expects just digits and dots, since nothing is checked: "1.3.6" gives 1, 3, 6. The last number
// has no dot after it, so it is added after the loop.
std::vector<oid> parseOID(std::string_view text) {
  std::vector<oid> out;
  oid cur = 0;
  for (char c : text) {
    if (c == '.') {
      out.push_back(cur);
      cur = 0;
    } else {
      cur = cur * 10 + static_cast<oid>(c - '0');
    }
  }
  out.push_back(cur);
  return out;
}

const std::vector<oid>& sysUpTimeOID() {
  static const std::vector<oid> o = parseOID("1.3.6.1.2.1.1.3.0");
  return o;
}
const std::vector<oid>& snmpTrapOID() {
  static const std::vector<oid> o = parseOID("1.3.6.1.6.3.1.1.4.1.0");
  return o;
}
// enterprise.1.<n>.0: the agent's objects.
std::vector<oid> objectOID(int n) {
  std::vector<oid> o = parseOID(kEnterprise);
  // The closing 0 is the instance number that SNMP gives to an object with a single value.
  o.insert(o.end(), {1, static_cast<oid>(n), 0});
  return o;
}
// enterprise.0.<n>: the notifications.
std::vector<oid> notificationOID(int n) {
  std::vector<oid> o = parseOID(kEnterprise);
  o.insert(o.end(), {0, static_cast<oid>(n)});
  return o;
}

// The library copies both identifier and value, so the local vector may go away afterwards. The
// explicit length lets empty strings and embedded zeros through.
bool addString(netsnmp_pdu* pdu, int n, const std::string& v) {
  std::vector<oid> o = objectOID(n);
  return snmp_pdu_add_variable(pdu, o.data(), o.size(), ASN_OCTET_STR,
                               reinterpret_cast<const u_char*>(v.data()), v.size()) != nullptr;
}

std::string sessionError(void* handle) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_sess_error(handle, &liberr, &syserr, &text);
  std::string out = text ? text : "error desconocido";
  std::free(text);
  return out;
}

}  // namespace

// "nms:1162" gives host "nms" and port 1162. Without a usable port, the default in Target stays.
Target SplitTarget(const std::string& target) {
  Target t;
  std::string_view s = target;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // With the closing bracket missing, the whole text becomes the host, and Open then refuses it
    // because of the "[".
    if (close == std::string_view::npos) {
      t.host = target;
      return t;
    }
    t.host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
  } else {
    size_t colon = s.rfind(':');
    // A first colon that is not also the last means several colons, so none of them can be taken
    // for a port separator.
    if (colon == std::string_view::npos || s.find(':') != colon) {
      t.host = target;  // no port, or a bare IPv6 address
      return t;
    }
    t.host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  // "nms:70000" is out of range and keeps the default port; no error is raised.
  if (std::optional<int64_t> p = ParseInt(port); p && *p >= 1 && *p <= 65535) {
    t.port = static_cast<int>(*p);
  }
  return t;
}

TrapSession::~TrapSession() {
  if (handle_) snmp_sess_close(handle_);
}

Result<std::unique_ptr<TrapSession>> TrapSession::Open(const std::string& target,
                                                       const std::string& community) {
  libraryInit();
  Target t = SplitTarget(target);
  // The host is placed in a transport specifier of our own making: nothing in it may select
  // another transport or add a port of its own.
  if (t.host.empty() || t.host.find_first_of(" []/\\\"'\t\r\n") != std::string::npos) {
    return Errorf("destino SNMP inválido {}", Quote(target));
  }
  // SplitTarget has already removed any port, so a colon left in the host marks an IPv6 address.
  bool v6 = t.host.find(':') != std::string::npos;
  if (!v6 && t.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789.-_") != std::string::npos) {
    return Errorf("destino SNMP inválido {}", Quote(target));
  }
  // "nms:1162" becomes "udp:nms:1162". An IPv6 address needs its brackets back, or its last group
  // would run into the port.
  std::string peer =
      v6 ? fmt::format("udp6:[{}]:{}", t.host, t.port) : fmt::format("udp:{}:{}", t.host, t.port);

  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_2c;
  s.peername = peer.data();
  // The C interface wants a pointer to non-const, hence the copy; it and peer must live until the
  // session is opened.
  std::string comm = community;
  s.community = reinterpret_cast<u_char*>(comm.data());
  s.community_len = comm.size();
  s.timeout = 5 * 1000 * 1000;  // microseconds
  // A trap is never acknowledged, so there is no reply whose absence could trigger a retry.
  s.retries = 0;
  void* h = snmp_sess_open(&s);  // copies what it keeps
  if (!h) {
    int liberr = 0, syserr = 0;
    char* text = nullptr;
    // There is no handle to ask after a failed open, so the error is read from the session
    // structure instead of through sessionError.
    snmp_error(&s, &liberr, &syserr, &text);
    std::string why = text ? text : "error desconocido";
    std::free(text);
    return Errorf("abrir sesión SNMP con {}: {}", Quote(target), why);
  }
  return std::unique_ptr<TrapSession>(new TrapSession(h));
}

Result<void> TrapSession::Send(const std::string& probe, const trapJob& job, uint32_t uptimeCs) {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
  if (!pdu) return Error("no se pudo crear el PDU");
  // Failures are collected so that the PDU is freed in one place, whichever addition failed.
  bool ok = true;
  // The library expects integer values in variables of type long, so the 32-bit argument is
  // widened before its address is passed.
  u_long ticks = uptimeCs;
  ok &= snmp_pdu_add_variable(pdu, sysUpTimeOID().data(), sysUpTimeOID().size(), ASN_TIMETICKS,
                              &ticks, sizeof(ticks)) != nullptr;
  // An SNMPv2 notification must carry the uptime first and this identifier second, so the order of
  // these additions matters.
  std::vector<oid> trapID = notificationOID(job.kind == trapJob::Alarm ? 1 : 2);
  ok &= snmp_pdu_add_variable(pdu, snmpTrapOID().data(), snmpTrapOID().size(), ASN_OBJECT_ID,
                              trapID.data(), trapID.size() * sizeof(oid)) != nullptr;
  ok &= addString(pdu, 1, probe);
  ok &= addString(pdu, 2, job.sourceID);
  ok &= addString(pdu, 3, job.name);
  ok &= addString(pdu, 4, job.uri);
  long health = job.health;
  std::vector<oid> healthOID = objectOID(5);
  ok &= snmp_pdu_add_variable(pdu, healthOID.data(), healthOID.size(), ASN_INTEGER, &health,
                              sizeof(health)) != nullptr;
  ok &= addString(pdu, 6, job.healthName);
  if (job.kind == trapJob::Alarm) {
    ok &= addString(pdu, 7, job.cause);
    ok &= addString(pdu, 8, job.detail);
    // A gauge holds 32 bits, so 5000000000 is sent as 4294967295 instead of wrapping to a small
    // rate.
    u_long kbps = static_cast<u_long>(std::min<uint64_t>(job.bitrateKbps, 0xFFFFFFFFu));
    std::vector<oid> rateOID = objectOID(9);
    ok &= snmp_pdu_add_variable(pdu, rateOID.data(), rateOID.size(), ASN_GAUGE, &kbps,
                                sizeof(kbps)) != nullptr;
  }
  if (!ok) {
    snmp_free_pdu(pdu);
    return Error("no se pudo armar el PDU");
  }
  // On success the library takes over the PDU and frees it, so it must not be touched again.
  // Success means the datagram was sent, not that it arrived.
  if (snmp_sess_send(handle_, pdu) == 0) {
    snmp_free_pdu(pdu);  // not sent: still ours
    return Error(sessionError(handle_));
  }
  return Ok();
}

}  // namespace sw::snmp
