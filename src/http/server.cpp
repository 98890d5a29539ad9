// Listeners: the listening socket, the I/O threads, accepting within the connection caps
// (per listener and per client address) and the shutdown order.
#include "http/server.h"

#include <future>

#include "base/log.h"
#include "base/text.h"
#include "http/internal.h"

namespace sw::http {

using namespace detail;

namespace {

// The address part of an endpoint, as the per-address cap counts it.
std::string ipOf(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

// One running listener. The constructor starts the accept loop, the I/O threads and stopper_,
// which waits for the context to end and then runs stop. Shutdown cancels that context and joins
// stopper_, so run ending, an explicit call and destruction all take the same path. Shutdown must
// not be called from an I/O thread: stop joins those threads, and the two would wait for each
// other.
class ServerImpl : public Server {
 public:
  ServerImpl(std::shared_ptr<Core> core, tcp::acceptor acceptor, const Context& run)
      : core_(std::move(core)), acceptor_(std::move(acceptor)) {
    tcp::endpoint ep = acceptor_.local_endpoint();
    port_ = ep.port();
    addr_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), port_)
                                 : fmt::format("{}:{}", ep.address().to_string(), port_);
    // A child context lets Shutdown end this listener without cancelling the caller's run.
    core_->ctx = run.Child();
    // The pending accept gives the I/O context work before the threads start; without it run()
    // would return at once.
    accept();
    for (int i = 0; i < std::max(1, core_->limits.Threads); ++i) {
      threads_.emplace_back([c = core_] { c->ioc.run(); });
    }
    stopper_ = std::jthread([this] {
      core_->ctx.Wait();
      stop();
    });
  }
  ~ServerImpl() override { Shutdown(); }

  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }
  size_t Connections() const override {
    std::lock_guard lk(core_->mu);
    return core_->sessions.size();
  }
  std::string Name() const override { return core_->name; }
  uint64_t Refused() const override { return core_->refused->load(); }
  std::shared_ptr<const std::atomic<uint64_t>> RefusedCounter() const override {
    return core_->refused;
  }

  void Shutdown() override {
    core_->ctx.Cancel();
    // The test makes a second call harmless, such as the destructor's after an explicit Shutdown.
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  void accept() {
    // Each accepted socket gets its own strand. The completion runs on the acceptor's strand, so
    // it never overlaps with the close in stop, and it accepts again only while the acceptor is
    // open.
    acceptor_.async_accept(
        asio::make_strand(core_->ioc), [this](beast::error_code ec, tcp::socket sock) {
          if (ec == asio::error::operation_aborted) return;
          if (!ec) start(std::move(sock));
          if (!acceptor_.is_open()) return;
          if (ec) {
            // Out of descriptors and the like: retry shortly.
            retry_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor());
            retry_->expires_after(std::chrono::milliseconds(50));
            retry_->async_wait([this](beast::error_code e) {
              if (!e && acceptor_.is_open()) accept();
            });
            return;
          }
          accept();
        });
  }

  void start(tcp::socket sock) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    tcp::endpoint peer = sock.remote_endpoint(ec);
    // A peer that has already left has no endpoint; such connections are counted together under
    // the empty address.
    std::string ip = ec ? "" : ipOf(peer);
    const Limits& l = core_->limits;
    bool capped = l.MaxConnsPerAddr > 0 && !(l.Unlimited && l.Unlimited(ip));
    auto s = std::make_shared<Session>(std::move(sock), core_);
    std::list<std::weak_ptr<Session>>::iterator it;
    std::optional<uint64_t> warn;
    bool refuse = false;
    {
      std::lock_guard lk(core_->mu);
      // Tested under the same lock in which stop sets the flag, so no session joins the list after
      // stop has taken its snapshot.
      if (core_->stopping) return;
      // find, unlike operator[], adds no entry for an address that ends up refused.
      auto addr = core_->perAddr.find(ip);
      size_t fromAddr = addr == core_->perAddr.end() ? 0 : addr->second;
      // With MaxConnsPerAddr = 2, a third connection finds fromAddr = 2 and is refused. A cap of 0
      // disables its test.
      refuse = (l.MaxConns > 0 && core_->sessions.size() >= l.MaxConns) ||
               (capped && fromAddr >= l.MaxConnsPerAddr);
      if (refuse) {
        const uint64_t total = core_->refused->fetch_add(1) + 1;
        MonoTime now = MonoNow();
        // The first refusal warns at once, then at most one warning goes out per minute with the
        // running total. If refusal 1 warns and 2 to 40 fall within that minute, the next warning
        // says 41 or more. The text is logged after the lock is released.
        if (core_->warnedRefused == 0 || now - core_->lastRefusalWarning >= kMinute) {
          core_->lastRefusalWarning = now;
          core_->warnedRefused = total;
          warn = total;
        }
      } else {
        // List iterators stay valid while other entries come and go, so the session can be handed
        // its own position. The weak pointer keeps the list from prolonging a session's life.
        it = core_->sessions.insert(core_->sessions.end(), s);
        ++core_->perAddr[ip];
      }
    }
    if (warn) {
      Warnf(
          "{}: {} conexiones rechazadas en total por el límite de conexiones (por listener o "
          "por dirección)",
          core_->name, *warn);
    }
    if (refuse) return s->Refuse();
    asio::dispatch(s->Executor(), [s, it, ip] { s->Start(it, ip); });
  }

  // Runs on stopper_ in a fixed order: close the acceptor, bar new sessions, ask the live ones to
  // stop, wait out the grace period, join the I/O threads, then force the remaining sockets
  // closed.
  void stop() {
    // Stop accepting. Runs on an I/O thread (the acceptor is not thread-safe); when every I/O
    // thread is busy it runs at the latest in the final poll below, while this object lives.
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(acceptor_.get_executor(), [this, closed] {
      beast::error_code ec;
      acceptor_.close(ec);
      if (retry_) retry_->cancel();
      closed->set_value();
    });
    // The wait is bounded so busy I/O threads cannot hold up the shutdown. The promise is shared,
    // so a late close still has one to fulfil.
    closed->get_future().wait_for(std::chrono::seconds(1));
    std::vector<std::shared_ptr<Session>> live;
    {
      std::unique_lock lk(core_->mu);
      core_->stopping = true;
      for (auto& w : core_->sessions) {
        if (auto s = w.lock()) live.push_back(s);
      }
    }
    for (auto& s : live) s->Stop();
    // Dropping these references lets sessions that finish during the grace period be released.
    live.clear();
    {
      std::unique_lock lk(core_->mu);
      core_->cv.wait_for(lk, core_->limits.ShutdownGrace, [&] { return core_->active == 0; });
    }
    // Makes run() return once the handlers already executing finish; the joins below wait for
    // those.
    core_->ioc.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    {
      std::lock_guard lk(core_->mu);
      for (auto& w : core_->sessions) {
        if (auto s = w.lock()) live.push_back(s);
      }
    }
    {
      std::lock_guard lk(core_->mu);
      core_->halted = true;
    }
    // Closing the sockets completes every pending operation as aborted; running those
    // completions once releases the connections they hold.
    for (auto& s : live) s->ForceClose();
    live.clear();
    // A stopped context runs nothing until it is restarted. poll then executes what is ready on
    // this thread without waiting for more.
    core_->ioc.restart();
    core_->ioc.poll();
  }

  // Declared first so it is destroyed last: the acceptor and the timer use the I/O context inside
  // it.
  std::shared_ptr<Core> core_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::steady_timer> retry_;
  std::string addr_;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::jthread stopper_;
};

}  // namespace

// Serve ----------------------------------------------------------------------------------------

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // For "[::1]:80" the bracket closes at index 4, giving host "::1" and port "80". The bound on
  // end + 1 protects the index when nothing follows the bracket.
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return false;
    }
    host = std::string(addr.substr(1, end - 1));
    port = std::string(addr.substr(end + 2));
    return true;
  }
  // ":8080" succeeds with an empty host, which Serve takes as every interface. A bare "::1" is
  // refused because a colon remains before the last one. On false, host and port are left
  // untouched.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

// Tries each candidate endpoint in turn and keeps the first that binds and listens. Threads start
// only in the ServerImpl constructor, so a failed call leaves none behind.
Result<std::unique_ptr<Server>> Serve(const Context& run, const std::string& addr, Handler h,
                                      const std::string& name, Limits limits) {
  auto fail = [&](const std::string& cause) -> Result<std::unique_ptr<Server>> {
    return Error(fmt::format("{}: listen tcp {}: {}", name, addr, cause));
  };
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return fail("falta el puerto en la dirección");
  auto core = std::make_shared<Core>();
  core->limits = limits;
  core->handler = std::move(h);
  core->name = name;

  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    std::optional<int64_t> p = ParseInt(port);
    if (!p || *p < 0 || *p > 65535) return fail("puerto inválido " + Quote(port));
    // IPv6 goes first because its socket can also take IPv4 clients; plain IPv4 is the fallback
    // where that fails. Port 0 is accepted and lets the system choose.
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(*p));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(*p));
  } else {
    tcp::resolver resolver(core->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  // On a strand: accepting and the shutdown's close never run at once.
  tcp::acceptor acceptor(asio::make_strand(core->ioc));
  std::string lastErr = "sin direcciones";
  for (const tcp::endpoint& ep : endpoints) {
    beast::error_code e;
    acceptor.open(ep.protocol(), e);
    if (e) {
      lastErr = e.message();
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), e);
    acceptor.bind(ep, e);
    // listen runs only after a successful bind, so e still holds the bind error otherwise.
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) break;
    lastErr = "bind: " + e.message();
    // Closing allows the next open, and leaves is_open false after the loop only when every
    // endpoint failed.
    acceptor.close();
  }
  if (!acceptor.is_open()) return fail(lastErr);
  return std::unique_ptr<Server>(std::make_unique<ServerImpl>(core, std::move(acceptor), run));
}

bool IsLocalAddress(std::string_view addr) {
  std::string host, port;
  // An address without a port is taken whole, so "::1" and "[::1]" work too. Wildcard and empty
  // hosts are not local, and names other than localhost are not resolved: they fail to parse and
  // give false.
  if (!SplitHostPort(addr, host, port)) host = std::string(addr);
  if (host.empty() || host == "0.0.0.0" || host == "::") return false;
  if (host == "localhost") return true;
  std::string_view h = host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  beast::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(h), ec);
  if (ec) return false;
  return ip.is_loopback() ||
         (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
          asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback());
}

}  // namespace sw::http
