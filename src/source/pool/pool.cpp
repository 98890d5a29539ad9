#include "source/pool/pool.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace sw::source::pool {

namespace {

// Ready sockets taken per epoll_wait; the kernel hands the rest out on the next turn.
constexpr int kEvents = 256;
// A thread's recent rate is refreshed at most this often when sockets are placed.
constexpr Duration kLoadSpan = kSecond;
// A socket weighs this many bytes per second when threads are compared: with no traffic yet,
// sockets spread evenly.
constexpr double kSocketWeight = 125000;
// After a light turn (no socket gave more than kLightTurn datagrams) the thread waits kPace
// before the next one, so that each wake-up drains several datagrams per socket instead of one.
// A socket that gives more than that (about 40 Mbit/s and up) keeps the thread turning without a
// pause. Arrival times come from the kernel's stamps, so the pause changes no measurement; the
// kernel buffers hold what arrives meanwhile (2 ms of a 40 Mbit/s stream is 10 kB).
constexpr int kLightTurn = 8;
constexpr auto kPace = std::chrono::milliseconds(2);

Error errnoError(int e) {
  const char* d = strerrordesc_np(e);
  return Error(d ? std::string(d) : fmt::format("errno {}", e));
}

}  // namespace

struct Pool::Scratch {
  static constexpr size_t kCtrl = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));
  struct Slot {
    alignas(cmsghdr) std::array<uint8_t, kCtrl> ctrl;
    iovec iov;
  };
  std::vector<uint8_t> bufs = std::vector<uint8_t>(kBatch * kMaxDatagram);
  std::array<Slot, kBatch> slots{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<const uint8_t*, kBatch> data{};
  std::array<uint32_t, kBatch> lens{};
  std::array<Time, kBatch> at{};
};

Pool::Pool(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; i++) {
    auto w = std::make_unique<Worker>();
    w->ep = ::epoll_create1(EPOLL_CLOEXEC);
    w->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev);
    workers_.push_back(std::move(w));
  }
  loadAt_ = MonoNow();
  for (auto& w : workers_) {
    Worker* wp = w.get();
    wp->thread = std::thread([this, wp] { loop(*wp); });
  }
}

Pool::~Pool() {
  stop_ = true;
  for (auto& w : workers_) {
    uint64_t one = 1;
    (void)!::write(w->wake, &one, sizeof one);
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
    ::close(w->ep);
    ::close(w->wake);
  }
}

Registration Pool::Add(int fd, std::shared_ptr<Handler> h) {
  Registration r;
  int on = 1;
  r.dropsOK = ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
  // Kernel arrival stamps keep each datagram's own time however late its turn comes.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  r.id = nextID_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    const MonoTime now = MonoNow();
    const Duration span = now - loadAt_;
    const bool refresh = span >= kLoadSpan;
    double best = 0;
    for (size_t i = 0; i < workers_.size(); i++) {
      Worker& w = *workers_[i];
      if (refresh) {
        const uint64_t b = w.bytes.load(std::memory_order_relaxed);
        w.rate = static_cast<double>(b - w.prevBytes) * 1e9 / static_cast<double>(span.count());
        w.prevBytes = b;
      }
      size_t n;
      {
        std::lock_guard wl(w.mu);
        n = w.entries.size();
      }
      const double score = w.rate + kSocketWeight * static_cast<double>(n);
      if (i == 0 || score < best) {
        best = score;
        r.worker = i;
      }
    }
    if (refresh) loadAt_ = now;
  }
  Worker& w = *workers_[r.worker];
  std::lock_guard lock(w.mu);
  w.entries[r.id] = Entry{std::move(h), fd};
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = r.id;
  ::epoll_ctl(w.ep, EPOLL_CTL_ADD, fd, &ev);
  return r;
}

void Pool::Remove(const Registration& r) {
  if (r.id == 0 || r.worker >= workers_.size()) return;
  Worker& w = *workers_[r.worker];
  std::shared_ptr<Handler> keep;  // released once its last call has returned
  std::unique_lock lock(w.mu);
  if (auto it = w.entries.find(r.id); it != w.entries.end()) {
    keep = std::move(it->second.h);
    // An event already taken by epoll_wait finds no entry and is skipped.
    ::epoll_ctl(w.ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
    w.entries.erase(it);
  }
  if (std::this_thread::get_id() == w.tid) {
    // From the handler itself: it stays alive until its call returns.
    if (keep) {
      lock.unlock();
      keep.reset();
    }
    return;
  }
  w.idle.wait(lock, [&] { return w.busy != r.id; });
}

std::vector<size_t> Pool::Sockets() const {
  std::vector<size_t> out;
  for (const auto& w : workers_) {
    std::lock_guard lock(w->mu);
    out.push_back(w->entries.size());
  }
  return out;
}

void Pool::loop(Worker& w) {
  {
    std::lock_guard lock(w.mu);
    w.tid = std::this_thread::get_id();
  }
  // Touched now, before traffic: page faults taken when many streams start at once would stall
  // the thread long enough for the kernel to drop datagrams.
  auto scratch = std::make_unique<Scratch>();
  std::array<epoll_event, kEvents> evs{};
  while (!stop_.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(w.ep, evs.data(), kEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    int most = 0;
    for (int i = 0; i < n; i++) {
      if (evs[i].data.u64 == 0) {
        uint64_t v;
        (void)!::read(w.wake, &v, sizeof v);
        continue;
      }
      most = std::max(most, serve(w, evs[i].data.u64, evs[i].events, *scratch));
    }
    if (most > 0 && most <= kLightTurn && !stop_.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(kPace);
    }
  }
}

int Pool::serve(Worker& w, uint64_t id, uint32_t events, Scratch& s) {
  Handler* h;
  int fd;
  {
    std::lock_guard lock(w.mu);
    auto it = w.entries.find(id);
    if (it == w.entries.end()) return 0;  // removed after epoll_wait reported it
    w.busy = id;
    h = it->second.h.get();
    fd = it->second.fd;
  }
  for (size_t i = 0; i < kBatch; i++) {
    s.slots[i].iov = {s.bufs.data() + i * kMaxDatagram, kMaxDatagram};
    msghdr& m = s.msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_iov = &s.slots[i].iov;
    m.msg_iovlen = 1;
    m.msg_control = s.slots[i].ctrl.data();
    m.msg_controllen = Scratch::kCtrl;
    s.msgs[i].msg_len = 0;
  }
  const int got = ::recvmmsg(fd, s.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  const int err = got < 0 ? errno : 0;
  bool end = false;
  std::optional<Error> cause;
  if (got > 0) {
    Time now{};
    size_t kept = 0;
    int64_t drops = -1;
    bool eof = false;
    for (int i = 0; i < got; i++) {
      msghdr& m = s.msgs[i].msg_hdr;
      bool stamped = false;
      Time at{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
          uint32_t v;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          drops = v;
        } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = Time::FromUnix(ts.tv_sec, ts.tv_nsec);
          stamped = true;
        }
      }
      const size_t len = std::min<size_t>(s.msgs[i].msg_len, kMaxDatagram);
      if (len == 0) {
        // A shut-down socket reads as an empty message without ancillary data.
        if (m.msg_controllen == 0) eof = true;
        continue;
      }
      if (!stamped) {
        if (now.IsZero()) now = Time::Now();
        at = now;
      }
      s.data[kept] = s.bufs.data() + i * kMaxDatagram;
      s.lens[kept] = static_cast<uint32_t>(len);
      s.at[kept] = at;
      kept++;
    }
    uint64_t bytes = 0;
    for (size_t i = 0; i < kept; i++) bytes += s.lens[i];
    w.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (kept > 0 || drops >= 0) {
      h->OnBatch(Batch{{s.data.data(), kept}, {s.lens.data(), kept}, {s.at.data(), kept}, drops});
    }
    end = eof;
  } else if (got == 0) {
    end = true;
  } else if (err == EAGAIN || err == EWOULDBLOCK) {
    // Drained; a shut-down socket stays readable forever and ends here.
    end = (events & (EPOLLRDHUP | EPOLLHUP)) != 0;
  } else if (err != EINTR && err != ENOMEM && err != ENOBUFS) {
    end = true;
    cause = errnoError(err);
  }
  if (end) {
    std::shared_ptr<Handler> keep;
    {
      std::lock_guard lock(w.mu);
      if (auto it = w.entries.find(id); it != w.entries.end()) {
        keep = std::move(it->second.h);
        ::epoll_ctl(w.ep, EPOLL_CTL_DEL, fd, nullptr);
        w.entries.erase(it);
      }
    }
    // Still marked busy: Remove waits for this call too.
    if (keep) h->OnEnd(std::move(cause));
  }
  {
    std::lock_guard lock(w.mu);
    w.busy = 0;
  }
  w.idle.notify_all();
  return std::max(got, 0);
}

namespace {
std::mutex defaultMu;
size_t defaultThreads = 0;
std::weak_ptr<Pool> defaultPool;
}  // namespace

std::shared_ptr<Pool> Default() {
  std::lock_guard lock(defaultMu);
  std::shared_ptr<Pool> p = defaultPool.lock();
  if (!p) {
    p = std::make_shared<Pool>(defaultThreads);
    defaultPool = p;
  }
  return p;
}

void SetDefaultThreads(size_t n) {
  std::lock_guard lock(defaultMu);
  defaultThreads = n;
}

}  // namespace sw::source::pool
