/*
 * Cuts a stream's chunks into datagrams of PktSize bytes and sends them to one UDP or SRT
 * destination, counting bytes, refusals and drops. With a queue, the sender's own thread receives,
 * emits and samples the bit rate; in direct mode the stream's receive thread writes and flushes
 * through a tap and the own thread only samples. Either way buf_ carries the incomplete datagram
 * over to the next chunk and msgs_ lists the views about to be sent, while mu_ guards the figures
 * Status reads. The first write error ends the sender and is kept for Err.
 */
#include "relay/sender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace sw::relay {

void Refusals::Note(Time now) {
  n_++;
  // Refusals no further apart than kRefusalGap form one run, and since_ stays at its start; a
  // longer pause begins a new run.
  if (since_.IsZero() || now - last_ > kRefusalGap) since_ = now;
  last_ = now;
}

Time Refusals::Since(Time now) const {
  // A run ends by silence alone: once the gap has passed without a refusal the answer is the zero
  // time.
  if (last_.IsZero() || now - last_ > kRefusalGap) return Time();
  return since_;
}

// Asked when a message was refused. Any change in the stack's sent count proves progress and
// clears the clock; the next refusal without progress starts it. If kStuckAfter is 3 s and that
// refusal came at 10 s, one at 12 s still gives false and one at 13 s gives true.
bool StuckRule::Refused(uint64_t sentPackets, Time now) {
  if (sentPackets != lastSent_) {
    lastSent_ = sentPackets;
    stuck_ = Time();
    return false;
  }
  if (stuck_.IsZero()) {
    stuck_ = now;
    return false;
  }
  return now - stuck_ >= kStuckAfter;
}

// What one write of several datagrams did.
struct written {
  uint64_t bytes = 0;    // counted as sent (refused datagrams included)
  uint64_t refused = 0;  // datagrams the destination refused
  uint64_t dropped = 0;  // datagrams a full send buffer did not take (non-blocking only)
};

class Sender::conn {
 public:
  virtual ~conn() = default;
  virtual Result<written> write(std::span<const std::span<const uint8_t>> msgs, Time now) = 0;
  virtual uint64_t drops() const { return 0; }
  virtual void close() = 0;
};

namespace {

Error osError(const char* op) { return Errorf("{}: {}", op, std::strerror(errno)); }

struct resolved {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// host:port or [v6]:port, resolved once.
Result<resolved> resolve(const std::string& addr, bool numericHost = false) {
  // The last colon splits, so the colons of an IPv6 host do no harm: "[::1]:5000" gives port
  // "5000" and, with the brackets removed, host "::1".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("dirección {} sin puerto", Quote(addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // A numeric host is parsed without any name lookup; a name in its place is an error.
  hints.ai_flags = numericHost ? AI_NUMERICHOST : 0;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Errorf("{}: {}", addr, gai_strerror(rc));
  }
  resolved r;
  // The first address found is the one used; it is copied out because freeaddrinfo releases the
  // list.
  std::memcpy(&r.ss, res->ai_addr, res->ai_addrlen);
  r.len = res->ai_addrlen;
  freeaddrinfo(res);
  return r;
}

// A connected UDP socket; datagrams leave in batches of up to 64 per system call.
class udpConn final : public Sender::conn {
 public:
  // nonBlocking: a full send buffer drops the rest of a batch instead of waiting.
  static Result<std::unique_ptr<conn>> dial(const Dest& d, bool nonBlocking = false) {
    auto fail = [&](const Error& e) {
      return Errorf("abriendo el socket hacia {}: {}", d.Addr, e);
    };
    Result<resolved> to = resolve(d.Addr);
    if (!to) return fail(to.error());
    int fd = ::socket(to->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(osError("socket"));
    // From here the object owns the descriptor, so every early return below closes it.
    auto c = std::unique_ptr<udpConn>(new udpConn(fd, nonBlocking));
    if (!d.LocalAddr.empty()) {
      // Port 0 lets the system choose the local port. An IPv6 address gets brackets because
      // resolve splits at the last colon.
      Result<resolved> local = resolve(
          (to->ss.ss_family == AF_INET6 ? "[" + d.LocalAddr + "]" : d.LocalAddr) + ":0", true);
      if (!local) return fail(local.error());
      if (::bind(fd, local->sa(), local->len) != 0) return fail(osError("bind"));
    }
    // A TTL of zero leaves the system's default in force.
    if (d.Multicast && d.TTL > 0) {
      int ttl = d.TTL;
      int rc = to->ss.ss_family == AF_INET6
                   ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl)
                   : ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
      if (rc != 0) return fail(osError("ttl"));
    }
    // Connecting a UDP socket sends nothing: it fixes the destination, so the headers in write
    // need no address, and lets the system report port-unreachable answers as ECONNREFUSED.
    if (::connect(fd, to->sa(), to->len) != 0) return fail(osError("connect"));
    return std::unique_ptr<conn>(std::move(c));
  }

  ~udpConn() override { close(); }

  Result<written> write(std::span<const std::span<const uint8_t>> msgs, Time) override {
    written w;
    size_t i = 0;
    while (i < msgs.size()) {
      size_t k = std::min(msgs.size() - i, kBatch);
      for (size_t j = 0; j < k; j++) {
        // iovec has no const form; sending only reads the bytes.
        iov_[j].iov_base = const_cast<uint8_t*>(msgs[i + j].data());
        iov_[j].iov_len = msgs[i + j].size();
        hdrs_[j] = mmsghdr{};
        hdrs_[j].msg_hdr.msg_iov = &iov_[j];
        hdrs_[j].msg_hdr.msg_iovlen = 1;
      }
      int n =
          ::sendmmsg(fd_, hdrs_.data(), static_cast<unsigned>(k), nonBlocking_ ? MSG_DONTWAIT : 0);
      // sendmmsg fails as a whole only when the first datagram of the call could not go; if a
      // later one fails it returns the number sent, and the loop goes on from there.
      if (n < 0) {
        if (errno == EINTR) continue;
        if (nonBlocking_ && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
          // The whole remainder is given up, not just this batch: of 100 datagrams with 64 already
          // taken, 36 count as dropped.
          w.dropped += msgs.size() - i;
          break;
        }
        if (errno != ECONNREFUSED) return osError("write");
        // An earlier datagram met an ICMP port-unreachable; this one counts as sent.
        w.refused++;
        w.bytes += msgs[i].size();
        i++;
        continue;
      }
      for (int j = 0; j < n; j++) w.bytes += msgs[i + j].size();
      i += static_cast<size_t>(n);
    }
    return w;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second close harmless: run closes the socket and the destructor calls
    // close again.
    fd_ = -1;
  }

 private:
  static constexpr size_t kBatch = 64;
  udpConn(int fd, bool nonBlocking) : fd_(fd), nonBlocking_(nonBlocking) {}
  int fd_;
  const bool nonBlocking_;
  std::array<mmsghdr, kBatch> hdrs_{};
  std::array<iovec, kBatch> iov_{};
};

void srtStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    srt_startup();  // counted by the stack: balanced by the cleanup at exit
    std::atexit([] { srt_cleanup(); });
  });
}

// An SRT caller in live mode. Sends never block: a message the stack will not take is dropped
// and counted, and a stack that stopped sending for 3 s ends the connection.
class srtConn final : public Sender::conn {
 public:
  static Result<std::unique_ptr<conn>> dial(const std::string& passphrase, const Dest& d) {
    srtStartup();
    SRTSOCKET s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) {
      return Errorf("config srt hacia {}: {}", d.Addr, srt_getlasterror_str());
    }
    // The object now owns the socket and closes it on each failure below.
    auto c = std::unique_ptr<srtConn>(new srtConn(s, d.Addr));
    if (auto r = c->configure(passphrase, d); !r) {
      return Errorf("config srt hacia {}: {}", d.Addr, r.error());
    }
    Result<resolved> to = resolve(d.Addr);
    if (!to) return Errorf("conectando por srt a {}: {}", d.Addr, to.error());
    if (srt_connect(s, to->sa(), static_cast<int>(to->len)) == SRT_ERROR) {
      std::string why = srt_getlasterror_str();
      // The general error text does not say why the peer refused, so the handshake's reason is
      // added when there is a specific one.
      int reason = srt_getrejectreason(s);
      if (reason != SRT_REJ_UNKNOWN && reason != SRT_REJ_TIMEOUT) {
        why += std::string(": ") + srt_rejectreason_str(reason);
      }
      return Errorf("conectando por srt a {}: {}", d.Addr, why);
    }
    // Only now: a non-blocking connect would return before the handshake.
    bool no = false;
    if (srt_setsockflag(s, SRTO_SNDSYN, &no, sizeof no) == SRT_ERROR) {
      return Errorf("config srt hacia {}: sndsyn: {}", d.Addr, srt_getlasterror_str());
    }
    return std::unique_ptr<conn>(std::move(c));
  }

  ~srtConn() override { close(); }

  Result<written> write(std::span<const std::span<const uint8_t>> msgs, Time now) override {
    written w;
    for (auto m : msgs) {
      int n = srt_sendmsg2(s_, reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()),
                           nullptr);
      if (n != SRT_ERROR) {
        stuck_.Accepted();
        w.bytes += static_cast<uint64_t>(n);
        continue;
      }
      // Sends are non-blocking since dial, so this code means a full queue; any other error ends
      // the connection.
      if (srt_getlasterror(nullptr) != SRT_EASYNCSND) {
        return Errorf("escribiendo por srt a {}: {}", addr_, srt_getlasterror_str());
      }
      // The send queue is full: the message is lost.
      SRT_TRACEBSTATS st{};
      // The final 0 leaves the stack's interval statistics uncleared; the rule needs the running
      // total.
      srt_bstats(s_, &st, 0);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      if (stuck_.Refused(static_cast<uint64_t>(st.pktSentTotal), now)) {
        return Errorf(
            "la salida srt hacia {} no acepta datos hace {} y su emisor no avanzó: se da por "
            "cerrada",
            addr_, FormatDuration(kStuckAfter));
      }
    }
    return w;
  }

  uint64_t drops() const override { return dropped_.load(std::memory_order_relaxed); }

  void close() override {
    if (s_ != SRT_INVALID_SOCK) srt_close(s_);
    s_ = SRT_INVALID_SOCK;
  }

 private:
  srtConn(SRTSOCKET s, std::string addr) : s_(s), addr_(std::move(addr)) {}

  // The option's size is taken from T, so v must have the exact type the stack expects for it.
  template <class T>
  Result<void> set(SRT_SOCKOPT opt, const T& v, const char* name) {
    if (srt_setsockflag(s_, opt, &v, sizeof v) == SRT_ERROR) {
      return Errorf("{}: {}", name, srt_getlasterror_str());
    }
    return Ok();
  }
  Result<void> setText(SRT_SOCKOPT opt, const std::string& v, const char* name) {
    if (srt_setsockflag(s_, opt, v.data(), static_cast<int>(v.size())) == SRT_ERROR) {
      return Errorf("{}: {}", name, srt_getlasterror_str());
    }
    return Ok();
  }

  // Live mode with the destination's payload size; everything else is the stack's live default.
  Result<void> configure(const std::string& passphrase, const Dest& d) {
    const SRT_TRANSTYPE live = SRTT_LIVE;
    // The transmission type comes first because setting it resets other options to that mode's
    // defaults and would undo them.
    if (auto r = set(SRTO_TRANSTYPE, live, "transtype"); !r) return r;
    if (auto r = set(SRTO_PAYLOADSIZE, d.PktSize, "payloadsize"); !r) return r;
    if (d.Latency > Duration(0)) {
      // The option takes whole milliseconds; a fraction is cut, so 120.9 ms becomes 120.
      int ms = static_cast<int>(d.Latency / kMillisecond);
      if (auto r = set(SRTO_LATENCY, ms, "latency"); !r) return r;
    }
    if (!d.StreamID.empty()) {
      if (auto r = setText(SRTO_STREAMID, d.StreamID, "streamid"); !r) return r;
    }
    if (!passphrase.empty()) {
      if (auto r = setText(SRTO_PASSPHRASE, passphrase, "passphrase"); !r) return r;
      // The key length matters only with encryption, so it is left alone without a passphrase.
      if (d.PBKeyLen > 0) {
        if (auto r = set(SRTO_PBKEYLEN, d.PBKeyLen, "pbkeylen"); !r) return r;
      }
    }
    return Ok();
  }

  SRTSOCKET s_;
  const std::string addr_;
  StuckRule stuck_;  // writer task only
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace

Result<std::shared_ptr<Sender>> Sender::Start(const Context& ctx,
                                              std::shared_ptr<monitor::TapQueue> queue,
                                              const std::string& passphrase, const Dest& dest) {
  // Dialling runs on the caller's thread, so a failure is returned before any thread exists. Every
  // scheme but "srt" takes the blocking UDP path.
  Result<std::unique_ptr<conn>> c =
      dest.Scheme == "srt" ? srtConn::dial(passphrase, dest) : udpConn::dial(dest);
  if (!c) return c.error();
  auto s = std::shared_ptr<Sender>(new Sender(ctx, std::move(queue), dest, std::move(*c)));
  // The thread gets a plain pointer: a shared one would keep the sender alive from its own task.
  // Stop, called by the destructor, joins the thread before the members go.
  s->task_ = std::thread([s = s.get()] { s->run(); });
  return s;
}

// What the stream's receive thread calls; it keeps the sender alive while it is attached.
class Sender::direct final : public monitor::DirectTap {
 public:
  explicit direct(std::shared_ptr<Sender> s) : s_(std::move(s)) {}
  void Write(const source::Buffer& chunk) override { s_->directWrite(chunk); }
  void Flush() override { s_->directFlush(); }
  // The end of the stream is not an error, so Err stays empty.
  void Closed() override { s_->directEnd(std::nullopt); }

 private:
  std::shared_ptr<Sender> s_;
};

Result<std::shared_ptr<Sender>> Sender::StartDirect(const Context& ctx, const Dest& dest) {
  if (dest.Scheme != "udp") return Errorf("salida directa solo para udp, no {}", dest.Scheme);
  Result<std::unique_ptr<conn>> c = udpConn::dial(dest, true);
  if (!c) return c.error();
  auto s = std::shared_ptr<Sender>(new Sender(ctx, nullptr, dest, std::move(*c)));
  // Set before the thread starts, since run chooses its loop by it and src_ is null here.
  s->direct_ = true;
  s->held_.reserve(kDirectBatch);
  s->task_ = std::thread([s = s.get()] { s->run(); });
  return s;
}

std::shared_ptr<monitor::DirectTap> Sender::Direct() {
  // The sender must already be owned by a shared_ptr, as both Start functions ensure.
  return std::make_shared<direct>(shared_from_this());
}

Sender::Sender(const Context& ctx, std::shared_ptr<monitor::TapQueue> q, Dest dest,
               std::unique_ptr<conn> c)
    : dest_(std::move(dest)), ctx_(ctx.Child()), src_(std::move(q)), conn_(std::move(c)) {
  // Room for one full datagram, so filling buf_ does not reallocate.
  buf_.reserve(static_cast<size_t>(dest_.PktSize));
}

Sender::~Sender() { Stop(); }

void Sender::Stop() {
  std::call_once(stopOnce_, [this] { ctx_.Cancel(); });
  // A thread cannot join itself: called from the sender's own task, Stop only cancels.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void Sender::Wait() {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [this] { return done_.load(); });
}

std::optional<Error> Sender::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

SenderStatus Sender::Status(Time now) const {
  std::lock_guard lock(mu_);
  // One of the two terms is zero: SRT counts its drops in the connection, direct UDP in dropped_.
  return SenderStatus{sent_, refusals_.Count(), refusals_.Since(now), bps_,
                      conn_->drops() + dropped_};
}

void Sender::sample(Time now) {
  uint64_t drops = 0;
  {
    std::lock_guard lock(mu_);
    // Only the byte rate is wanted, so packets are fed as 0; 1e6 turns megabits into bits per
    // second.
    bps_ = rate_.Observe(now, 0, sent_).mbps * 1e6;
    drops = dropped_;
  }
  // Drops on a full send buffer are said, with their count, at most every 10 s.
  const MonoTime mono = MonoNow();
  if (drops > warnedDrops_ && mono - warnedAt_ >= kDropWarnEvery) {
    Warnf("salida {}: buffer de envío lleno: {} datagramas descartados", dest_.Addr,
          drops - warnedDrops_);
    warnedDrops_ = drops;
    warnedAt_ = mono;
  }
}

void Sender::run() {
  MonoTime nextTick = MonoNow() + kRateTick;
  // The first sample just sets the baseline, so the first tick already has an interval to measure.
  sample(Time::Now());
  if (direct_) {
    // The receive thread sends; this task only samples. The socket stays open until the direct
    // tap is removed, since the receive thread may still be sending.
    while (ctx_.SleepFor(nextTick - MonoNow())) {
      sample(Time::Now());
      nextTick += kRateTick;
    }
  } else {
    while (true) {
      MonoTime mono = MonoNow();
      if (mono >= nextTick) {
        sample(Time::Now());
        // Counted from now, so a write that blocked over several ticks is followed by one sample,
        // not a burst.
        nextTick = mono + kRateTick;
      }
      // Waiting no longer than the next tick keeps the rate falling while the stream is silent.
      std::optional<source::Buffer> chunk = src_->RecvFor(ctx_, nextTick - mono);
      if (!chunk) {
        if (ctx_.Cancelled() || src_->Closed()) break;
        continue;  // time to sample
      }
      if (Result<void> r = emit(*chunk); !r) {
        std::lock_guard lock(mu_);
        err_ = r.error();
        break;
      }
    }
    conn_->close();
  }
  {
    // Changed under the mutex so that a Wait between its check and its sleep cannot miss the
    // notification.
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

// Whole datagrams are sent as views into the chunk; only the ends are copied. With a PktSize of
// 1316 and chunks of 2000 bytes, the first gives one view and leaves 684 in buf_; the second fills
// it with 632, gives another view and leaves 52.
void Sender::directWrite(const source::Buffer& chunk) {
  if (failed_) return;
  const size_t size = static_cast<size_t>(dest_.PktSize);
  std::span<const uint8_t> data = chunk.span();
  if (!buf_.empty()) {
    size_t take = std::min(size - buf_.size(), data.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    data = data.subspan(take);
    if (buf_.size() < size) return;
    // A datagram made of two chunks leaves at once, so that buf_ is free again.
    msgs_.emplace_back(buf_);
    // Views already waiting from earlier chunks go out in the same write, ahead of this datagram,
    // so the order holds.
    directFlush();
    buf_.clear();
    if (failed_) return;
  }
  // Views of this chunk still waiting in msgs_. While there are any, held_ must keep a reference,
  // or their bytes could go away before the flush.
  size_t added = 0;
  for (; data.size() >= size; data = data.subspan(size)) {
    msgs_.push_back(data.first(size));
    if (++added, msgs_.size() >= kDirectBatch) {
      held_.push_back(chunk);
      // The flush released the chunk along with the views, so it is held again only if more
      // datagrams follow.
      added = 0;
      directFlush();
      if (failed_) return;
    }
  }
  if (added > 0) held_.push_back(chunk);
  // buf_ is empty at this point, so it receives just the tail, shorter than one datagram.
  buf_.insert(buf_.end(), data.begin(), data.end());
}

void Sender::directFlush() {
  if (msgs_.empty() || failed_) {
    msgs_.clear();
    held_.clear();
    return;
  }
  const Time now = Time::Now();
  // Written without mu_, so that Status does not wait for the system call.
  Result<written> w = conn_->write(msgs_, now);
  // The views go before the chunks they point into.
  msgs_.clear();
  held_.clear();
  if (!w) return directEnd(Errorf("escribiendo a {}: {}", dest_.Addr, w.error()));
  std::lock_guard lock(mu_);
  sent_ += w->bytes;
  dropped_ += w->dropped;
  for (uint64_t i = 0; i < w->refused; i++) refusals_.Note(now);
}

void Sender::directEnd(std::optional<Error> err) {
  // Later writes and flushes do nothing from here on. The socket is left open, and the cancel
  // wakes the sampling loop, which then marks the sender as done.
  failed_ = true;
  if (err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  ctx_.Cancel();
}

Result<void> Sender::emit(const source::Buffer& chunk) {
  const size_t size = static_cast<size_t>(dest_.PktSize);
  std::span<const uint8_t> data = chunk.span();
  msgs_.clear();
  if (!buf_.empty()) {
    size_t take = std::min(size - buf_.size(), data.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    data = data.subspan(take);
    // The chunk was too short to complete the datagram; its bytes wait for the next one.
    if (buf_.size() < size) return Ok();
    msgs_.emplace_back(buf_);
  }
  for (; data.size() >= size; data = data.subspan(size)) msgs_.push_back(data.first(size));
  if (!msgs_.empty()) {
    Time now = Time::Now();
    Result<written> w = conn_->write(msgs_, now);
    if (!w) return Errorf("escribiendo a {}: {}", dest_.Addr, w.error());
    std::lock_guard lock(mu_);
    sent_ += w->bytes;
    for (uint64_t i = 0; i < w->refused; i++) refusals_.Note(now);
  }
  // The pointer comparison tells whether the first datagram was buf_ itself. It may be cleared
  // only after the write, because msgs_ points into it, and must be before the new tail is added.
  if (!msgs_.empty() && msgs_.front().data() == buf_.data()) buf_.clear();
  buf_.insert(buf_.end(), data.begin(), data.end());
  return Ok();
}

}  // namespace sw::relay
