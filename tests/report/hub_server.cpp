/*
 * Runs a small HTTP server on the loopback that records requests and answers them through a
 * handler. The constructor takes a port chosen by the kernel; Stop closes the listening socket and
 * Start reopens the same port, so a client's URL outlives an outage. One thread accepts, and each
 * connection gets its own thread, which reads one request, records it and calls the handler under
 * mu_, then replies and closes. stop_ ends accepting only, while closing_ cuts short delayed and
 * endless replies.
 */
#include "report/hub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"

namespace sw::report::testing {

namespace {

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connections closed shortly before can linger in TIME_WAIT and would otherwise make bind fail
  // when Start takes the port again.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TestHub::TestHub(Handler h) : handler_(std::move(h)) {
  int fd = listenOn(0);
  if (fd < 0) return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listener_ = std::jthread([this, fd] { acceptLoop(fd); });
}

TestHub::~TestHub() {
  // Set before the joins, or a thread in a long delay or an endless reply would hold them up. Stop
  // then ends the accept thread, so nothing adds to conns_ while it is cleared.
  closing_ = true;
  Stop();
  std::lock_guard lock(connMu_);
  conns_.clear();  // joins
}

void TestHub::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<HubRequest> TestHub::Requests() const {
  std::lock_guard lock(mu_);
  return reqs_;
}

void TestHub::Stop() {
  stop_ = true;
  if (listener_.joinable()) listener_.join();
}

bool TestHub::Start() {
  if (listener_.joinable() || port_ == 0) return true;
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; i++) {
    fd = listenOn(port_);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) return false;
  // Must come before the new thread starts, or acceptLoop could see the old true and exit at once.
  stop_ = false;
  listener_ = std::jthread([this, fd] { acceptLoop(fd); });
  return true;
}

void TestHub::acceptLoop(int fd) {
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms timeout bounds how long Stop waits for stop_ to be noticed.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(connMu_);
    conns_.emplace_back([this, c] { serve(c); });
  }
  ::close(fd);
}

void TestHub::serve(int fd) {
  std::string in;
  char buf[4096];
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  HubRequest req;
  std::string_view head(in.data(), headEnd);
  size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = std::string(first.substr(0, sp1));
  req.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t contentLength = 0;
  // eol is the line break before the next header. The last header has none after it, because head
  // ends at headEnd, so it takes the rest.
  while (eol != std::string_view::npos) {
    size_t next = head.find("\r\n", eol + 2);
    std::string_view line = head.substr(
        eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = ToLower(line.substr(0, colon));
      std::string value(TrimSpace(line.substr(colon + 1)));
      if (name == "content-length") contentLength = std::stoul(value);
      req.headers[name] = value;
    }
    eol = next;
  }
  // The read that completed the head may already hold some of the body: with a length of 10 and 4
  // bytes here, the loop waits for 6 more.
  req.body = in.substr(headEnd + 4);
  while (req.body.size() < contentLength) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  HubReply rep;
  {
    // The handler runs under mu_, so it must not call Requests or SetHandler, which take the same
    // lock. The delay comes after the release.
    std::lock_guard lock(mu_);
    reqs_.push_back(req);
    if (handler_) rep = handler_(req);
  }
  MonoTime until = MonoNow() + rep.delay;
  while (MonoNow() < until && !closing_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string head2 = "HTTP/1.1 " + std::to_string(rep.status) + " " + rep.reason + "\r\n";
  if (rep.endless) {
    // No Content-Length is sent, so the body ends only when the connection closes.
    head2 += "Content-Type: text/plain\r\nConnection: close\r\n\r\n";
    bool alive = sendAll(fd, head2);
    std::string chunk(4096, 'x');
    while (alive && !closing_) alive = sendAll(fd, chunk);
  } else {
    head2 += "Content-Length: " + std::to_string(rep.body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(fd, head2 + rep.body);
  }
  ::close(fd);
}

}  // namespace sw::report::testing
