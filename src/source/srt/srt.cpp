#include "source/srt/srt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace sw::source::srt {

namespace {

static_assert(std::is_same_v<SRTSOCKET, int>);

void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    srt_startup();
    // Stop the stack's own threads before its static state is destroyed at exit.
    std::atexit([] { srt_cleanup(); });
    // Rejected handshakes and lost peers are reported through Status; the stack's own log lines
    // would only repeat them on standard error.
    srt_setloglevel(LOG_CRIT);
  });
}

Error lastError(std::string_view what) { return Errorf("{}: {}", what, srt_getlasterror_str()); }

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

// host:port, [v6]:port or :port (all addresses, listener only).
Result<Addr> resolve(const std::string& address, bool passive) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("dirección {} sin puerto", Quote(address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = UnescapeZone(host.substr(1, host.size() - 2));
  }
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("dirección {}: {}", Quote(address), gai_strerror(rc));
  Addr a;
  std::memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
  a.len = res->ai_addrlen;
  freeaddrinfo(res);
  return a;
}

template <class T>
Result<void> setFlag(SRTSOCKET s, SRT_SOCKOPT opt, const T& v, const char* name) {
  if (srt_setsockflag(s, opt, &v, sizeof v) == SRT_ERROR) return lastError(name);
  return Ok();
}

Result<void> setText(SRTSOCKET s, SRT_SOCKOPT opt, const std::string& v, const char* name) {
  if (srt_setsockflag(s, opt, v.data(), static_cast<int>(v.size())) == SRT_ERROR) {
    return lastError(name);
  }
  return Ok();
}

// The settings of every connection: live mode with the URL's latency, encryption and stream id.
Result<void> configure(SRTSOCKET s, const Options& o, bool caller) {
  int latencyMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       o.Latency > Duration(0) ? o.Latency : kDefaultLatency)
                                       .count());
  const int one = 1;
  const int handshakeMs = static_cast<int>(kHandshakeTimeout / kMillisecond);
  const int idleMs = static_cast<int>(kPeerIdleTimeout / kMillisecond);
  const int readPollMs = 250;  // lets the read loop notice a cancelled context
  const SRT_TRANSTYPE live = SRTT_LIVE;
  for (auto r :
       {setFlag(s, SRTO_TRANSTYPE, live, "transtype"),
        setText(s, SRTO_CONGESTION, "live", "congestion"), setFlag(s, SRTO_MSS, kMSS, "mss"),
        setFlag(s, SRTO_PAYLOADSIZE, kPayloadSize, "payloadsize"),
        setFlag(s, SRTO_FC, kFlowWindow, "fc"), setFlag(s, SRTO_LATENCY, latencyMs, "latency"),
        setFlag(s, SRTO_CONNTIMEO, handshakeMs, "conntimeo"),
        setFlag(s, SRTO_PEERIDLETIMEO, idleMs, "peeridletimeo"),
        setFlag(s, SRTO_TLPKTDROP, one, "tlpktdrop"), setFlag(s, SRTO_TSBPDMODE, one, "tsbpdmode"),
        setFlag(s, SRTO_NAKREPORT, one, "nakreport"),
        setFlag(s, SRTO_RCVTIMEO, readPollMs, "rcvtimeo")}) {
    if (!r) return r;
  }
  if (!o.Passphrase.empty()) {
    if (auto r = setFlag(s, SRTO_PBKEYLEN, kKeyLength, "pbkeylen"); !r) return r;
    if (auto r = setText(s, SRTO_PASSPHRASE, o.Passphrase, "passphrase"); !r) return r;
  }
  if (caller && !o.StreamID.empty()) {
    if (auto r = setText(s, SRTO_STREAMID, o.StreamID, "streamid"); !r) return r;
  }
  return Ok();
}

Result<SRTSOCKET> dial(const Options& o) {
  auto addr = resolve(o.Address, false);
  if (!addr) return addr.error();
  SRTSOCKET s = srt_create_socket();
  if (s == SRT_INVALID_SOCK) return lastError("srt socket");
  if (auto r = configure(s, o, true); !r) {
    srt_close(s);
    return r.error();
  }
  if (srt_connect(s, addr->sa(), static_cast<int>(addr->len)) == SRT_ERROR) {
    std::string why = srt_getlasterror_str();
    int reason = srt_getrejectreason(s);
    srt_close(s);
    if (reason != SRT_REJ_UNKNOWN && reason != SRT_REJ_TIMEOUT) {
      return Errorf("srt connect {}: {}: {}", o.Address, why, srt_rejectreason_str(reason));
    }
    return Errorf("srt connect {}: {}", o.Address, why);
  }
  return s;
}

std::string streamIDOf(SRTSOCKET s) {
  std::array<char, 600> buf{};
  int len = static_cast<int>(buf.size());
  if (srt_getsockflag(s, SRTO_STREAMID, buf.data(), &len) == SRT_ERROR || len <= 0) return "";
  return std::string(buf.data(), std::min<size_t>(static_cast<size_t>(len), buf.size()));
}

}  // namespace

Duration NextBackoff(Duration cur) { return cur < 5 * kSecond ? cur * 2 : cur; }

Result<std::shared_ptr<Source>> Source::New(Options opts) {
  if (opts.Mode != "caller" && opts.Mode != "listener") {
    return Errorf("srt: modo inválido {} (caller|listener)", Quote(opts.Mode));
  }
  if (opts.Address.empty()) return Error("srt: falta dirección");
  startup();
  return std::shared_ptr<Source>(new Source(std::move(opts)));
}

Source::Source(Options opts) : Reconnecting(kChunkQueueCap), opts_(std::move(opts)) {}

Source::~Source() { stopTask(); }

Result<void> Source::Open(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_ || started_) return Error("srt: fuente cerrada");
  ctx_ = ctx.Child();
  if (opts_.Mode == "listener") {
    auto fail = [&](Error cause) -> Result<void> {
      ctx_.Cancel();
      return Errorf("srt listen {}: {}", opts_.Address, cause);
    };
    auto addr = resolve(opts_.Address, true);
    if (!addr) return fail(addr.error());
    SRTSOCKET s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) return fail(lastError("socket"));
    if (auto r = configure(s, opts_, false); !r) {
      srt_close(s);
      return fail(r.error());
    }
    if (srt_bind(s, addr->sa(), static_cast<int>(addr->len)) == SRT_ERROR) {
      Error e = lastError("bind");
      srt_close(s);
      return fail(e);
    }
    const bool nonBlocking = false;
    if (srt_setsockflag(s, SRTO_RCVSYN, &nonBlocking, sizeof nonBlocking) == SRT_ERROR ||
        srt_listen_callback(s, &Source::onListen, this) == SRT_ERROR ||
        srt_listen(s, 1) == SRT_ERROR) {
      Error e = lastError("listen");
      srt_close(s);
      return fail(e);
    }
    listener_ = s;
    status_ = Status{ConnState::Connecting, "listening on " + opts_.Address, std::nullopt};
    started_ = true;
    task_ = std::thread([this, s] { listenerLoop(s); });
  } else {
    started_ = true;
    task_ = std::thread([this] { callerLoop(); });
  }
  return Ok();
}

void Source::setStatus(ConnState s, std::string detail, std::optional<Error> err) {
  std::lock_guard lock(mu_);
  status_ = Status{s, std::move(detail), std::move(err)};
}

bool Source::makeCurrent(int conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  conn_ = conn;
  lastData_.store(MonoNow().time_since_epoch().count());
  yield_.store(false);
  return true;
}

void Source::dropCurrent(int conn) {
  {
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_ = -1;
  }
  srt_close(conn);
}

void Source::callerLoop() {
  Duration backoff = kFirstBackoff;
  // Why the last connection or dial failed: it stays in the status until one succeeds.
  std::optional<Error> lastErr;
  bool lost = false;
  while (!ctx_.Cancelled()) {
    // Right after a lost connection its own text stays up during the first redial.
    if (!lost) setStatus(ConnState::Connecting, "dialing " + opts_.Address, lastErr);
    lost = false;
    auto conn = dial(opts_);
    if (!conn) {
      if (ctx_.Cancelled()) break;
      lastErr = conn.error();
      setStatus(ConnState::Connecting,
                fmt::format("dial falló, reintento en {}", FormatDuration(backoff)), lastErr);
      bool waited = opts_.Wait ? opts_.Wait(ctx_, backoff) : ctx_.SleepFor(backoff);
      if (!waited) break;
      backoff = NextBackoff(backoff);
      continue;
    }
    if (!makeCurrent(*conn)) {
      srt_close(*conn);
      break;
    }
    lastErr.reset();
    setStatus(ConnState::Connected, "connected to " + opts_.Address);
    Error why = readLoop(*conn);
    dropCurrent(*conn);
    if (ctx_.Cancelled()) break;
    setStatus(ConnState::Connecting, "conexión perdida, reconectando", why);
    lastErr = why;
    lost = true;
    backoff = kFirstBackoff;
  }
  finish();
}

int Source::onListen(void* self, int ns, int, const sockaddr*, const char* streamid) {
  auto* src = static_cast<Source*>(self);
  // The passphrase was set on the listener: libsrt itself refuses a wrong one, and with enforced
  // encryption also a publisher that brings none when one is configured (or one when none is).
  if (!src->opts_.StreamID.empty()) {
    std::string_view got = streamid ? std::string_view(streamid) : std::string_view();
    if (got != src->opts_.StreamID) {
      srt_setrejectreason(ns, SRT_REJX_FORBIDDEN);
      return -1;
    }
  }
  std::lock_guard lock(src->mu_);
  if (src->closed_) return -1;
  if (src->conn_ == -1) return 0;
  // One publisher at a time: refuse rather than leave the next one hanging in the backlog,
  // unless the current one has delivered nothing for the stall time (a caller that connects
  // and sends nothing must not hold the slot for good).
  Duration idle = MonoNow().time_since_epoch() - Duration(src->lastData_.load());
  if (idle <= src->opts_.Stall) return -1;
  src->yield_.store(true);
  return 0;
}

void Source::listenerLoop(int listener) {
  int eid = srt_epoll_create();
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(eid, listener, &events);
  // "listening on" was set by Open; after a publisher leaves, its status (and the error) stays
  // visible until the next one is accepted.
  while (!ctx_.Cancelled()) {
    SRTSOCKET conn = SRT_INVALID_SOCK;
    sockaddr_storage peer{};
    // The listener does not block: a pending caller is taken at once, and the epoll wait only
    // paces the retries, so a readiness event the library fails to report costs one wait, not
    // the connection.
    while (!ctx_.Cancelled()) {
      int plen = sizeof peer;
      conn = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (conn != SRT_INVALID_SOCK || srt_getlasterror(nullptr) != SRT_EASYNCRCV) break;
      std::array<SRTSOCKET, 2> ready{};
      int n = static_cast<int>(ready.size());
      srt_epoll_wait(eid, ready.data(), &n, nullptr, nullptr, 250, nullptr, nullptr, nullptr,
                     nullptr);
    }
    // Accepted sockets inherit the listener's non-blocking mode; the read loop blocks (with its
    // poll timeout) instead.
    if (conn != SRT_INVALID_SOCK) {
      const bool blocking = true;
      srt_setsockflag(conn, SRTO_RCVSYN, &blocking, sizeof blocking);
    }
    if (ctx_.Cancelled()) {
      if (conn != SRT_INVALID_SOCK) srt_close(conn);
      break;
    }
    if (conn == SRT_INVALID_SOCK) {
      setStatus(ConnState::Closed, "listener cerrado", lastError("srt accept"));
      break;
    }
    std::string detail = "publisher " + formatAddr(reinterpret_cast<sockaddr*>(&peer));
    if (std::string id = streamIDOf(conn); !id.empty()) detail += " (streamid=" + id + ")";
    if (!makeCurrent(conn)) {
      srt_close(conn);
      break;
    }
    setStatus(ConnState::Connected, std::move(detail));
    Error why = readLoop(conn);
    dropCurrent(conn);
    if (ctx_.Cancelled()) break;
    setStatus(ConnState::Connecting, "publisher desconectado, esperando", why);
  }
  srt_epoll_release(eid);
  finish();
}

Error Source::readLoop(int conn) {
  std::array<char, kReadBuffer> buf;
  // The first chunk of a connection does not continue whatever the previous one delivered.
  bool first = true;
  while (true) {
    if (yield_.load()) {
      return Errorf("sin datos durante {}: el puesto pasa a un nuevo publisher",
                    FormatDuration(opts_.Stall));
    }
    int n = srt_recvmsg(conn, buf.data(), static_cast<int>(buf.size()));
    if (n == SRT_ERROR) {
      int code = srt_getlasterror(nullptr);
      if (code == SRT_EASYNCRCV || code == SRT_ETIMEOUT) {
        if (ctx_.Cancelled()) return Error("context canceled");
        continue;
      }
      return lastError("srt read");
    }
    if (n == 0) continue;
    Time at = Time::Now();
    lastData_.store(MonoNow().time_since_epoch().count());
    meter_.Record(static_cast<size_t>(n), at);
    Chunk c{Buffer::Copy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()),
                                                  static_cast<size_t>(n))),
            at, first};
    first = false;
    // Waits for room: back-pressure builds up in the stack's receive buffer instead of losing data.
    if (!chunks_->Send(ctx_, std::move(c))) return Error("context canceled");
  }
}

TransportStats Source::Stats() {
  TransportStats st;
  meter_.Fill(st, Time::Now());
  int conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (conn == -1) return st;
  SRT_TRACEBSTATS p{};
  // Cleared each time so the interval figures (receive rate, retransmissions) are current.
  if (srt_bistats(conn, &p, 1, 1) == SRT_ERROR) return st;
  std::lock_guard lock(statsMu_);
  if (statsConn_ != conn) {
    statsConn_ = conn;
    retrans_ = belated_ = 0;
  }
  auto u = [](auto v) { return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v); };
  retrans_ += u(p.pktRcvRetrans);
  belated_ += u(p.pktRcvBelated);
  SRTStats s;
  s.MsRTT = p.msRTT;
  s.MbpsLinkCapacity = p.mbpsBandwidth;
  s.MbpsRecvRate = p.mbpsRecvRate;
  s.PktRecv = u(p.pktRecvTotal);
  s.PktRecvUnique = u(p.pktRecvUniqueTotal);
  s.PktRecvLoss = u(p.pktRcvLossTotal);
  s.PktRecvLost = u(p.pktRcvDropTotal);
  s.PktRecvLate = belated_;
  s.PktRecvRetrans = retrans_;
  s.PktRecvDrop = u(p.pktRcvDropTotal);
  s.PktRecvBelated = belated_;
  s.PktRecvRetransRate =
      p.pktRecv > 0 ? 100.0 * static_cast<double>(p.pktRcvRetrans) / static_cast<double>(p.pktRecv)
                    : 0;
  s.PktSentACK = u(p.pktSentACKTotal);
  s.PktRecvACK = u(p.pktRecvACKTotal);
  s.PktSentNAK = u(p.pktSentNAKTotal);
  s.PktRecvNAK = u(p.pktRecvNAKTotal);
  s.ByteAvailRecvBuf = u(p.byteAvailRcvBuf);
  s.PktRecvBuf = u(p.pktRcvBuf);
  s.MsRecvBuf = u(p.msRcvBuf);
  s.MsRecvTsbPdDelay = u(p.msRcvTsbPdDelay);
  s.PktFlowWindow = u(p.pktFlowWindow);
  s.PktFlightSize = u(p.pktFlightSize);
  s.PktRecvUndecrypt = u(p.pktRcvUndecryptTotal);
  s.MsTimeStamp = u(p.msTimeStamp);
  st.SRT = s;
  return st;
}

Result<void> Source::Close() {
  int conn = -1, listener = -1;
  return closeOnce(
      [&] {
        conn = conn_;
        listener = listener_;
        listener_ = -1;
      },
      [&] {
        if (conn != -1) srt_close(conn);
        if (listener != -1) srt_close(listener);
      });
}

}  // namespace sw::source::srt
