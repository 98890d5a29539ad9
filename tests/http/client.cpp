/*
 * Sends bytes over a blocking TCP socket exactly as given and parses replies one at a time.
 * Received bytes enter buf_ through fill, and Read and ReadSome take what they need from the
 * front, so anything past one reply waits there for the next call. Once fill sees end of stream or
 * a receive error it sets eof_, which is not reset. Get runs the whole path for a single request:
 * connect, send, read one reply, close.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"

namespace sw::testing {

namespace {

// Turns three bytes into four symbols and pads a one- or two-byte tail with '='. "a:b" becomes
// "YTpi", and empty input gives an empty string.
std::string base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes above 127 from sign-extending over their neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

// Tries the resolved addresses in order and keeps the first that connects. If none does, fd_ stays
// -1 and ok() is false.
RawConn::RawConn(int port, const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(res);
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// False can mean a timeout, a poll error or the end of the stream, so callers check eof_ to tell
// them apart.
bool RawConn::fill(Duration d) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  if (poll(&p, 1, std::max(ms, 0)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Collects until max bytes are held, d runs out or the stream ends; a shorter reply on an open
// connection uses up all of d.
std::string RawConn::ReadSome(size_t max, Duration d) {
  MonoTime end = MonoNow() + d;
  while (buf_.size() < max && MonoNow() < end && fill(end - MonoNow())) {
  }
  std::string out = buf_.substr(0, std::min(max, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool RawConn::WaitClosed(Duration d) {
  MonoTime end = MonoNow() + d;
  while (!eof_ && MonoNow() < end) {
    if (!fill(end - MonoNow()) && !eof_) continue;
    buf_.clear();
  }
  return eof_;
}

std::optional<HTTPReply> RawConn::Read(Duration d) {
  MonoTime end = MonoNow() + d;
  size_t hdrEnd;
  while ((hdrEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (MonoNow() >= end || !fill(end - MonoNow())) {
      // Milliseconds are rounded down, so fill can time out just before the deadline; loop again
      // unless time or the stream has really ended.
      if (eof_ || MonoNow() >= end) return std::nullopt;
    }
  }
  HTTPReply r;
  std::string head = buf_.substr(0, hdrEnd);
  buf_.erase(0, hdrEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters, with the code at offset 9.
  if (status.size() < 12) return std::nullopt;
  r.Status = std::stoi(status.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      r.Header[ToLower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
    }
    pos = e + 2;
  }
  auto need = [&](size_t n) {
    while (buf_.size() < n) {
      if (MonoNow() >= end || !fill(end - MonoNow())) {
        if (eof_ || MonoNow() >= end) return false;
      }
    }
    return true;
  };
  if (r.Header.count("content-length")) {
    size_t n = std::stoul(r.Header["content-length"]);
    if (!need(n)) return std::nullopt;
    r.Body = buf_.substr(0, n);
    buf_.erase(0, n);
  } else if (ToLower(r.Header["transfer-encoding"]) == "chunked") {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        // Asking for one byte more than is held forces another read.
        if (!need(buf_.size() + 1)) return std::nullopt;
      }
      size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
      // For "5\r\nhello\r\n", e is 1 and n is 5, so 1+2+5+2 = 10 bytes are needed. The final zero
      // chunk is consumed the same way.
      if (!need(e + 2 + n + 2)) return std::nullopt;
      r.Body += buf_.substr(e + 2, n);
      buf_.erase(0, e + 2 + n + 2);
      if (n == 0) break;
    }
  } else {
    // With no length given, the body is whatever arrives before the close or the deadline.
    while (fill(end - MonoNow())) {
    }
    r.Body = buf_;
    buf_.clear();
  }
  return r;
}

std::optional<HTTPReply> Get(int port, const std::string& path, const std::string& auth,
                             const std::string& host) {
  RawConn c(port, host);
  if (!c.ok()) return std::nullopt;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  if (!auth.empty()) req += "Authorization: Basic " + base64(auth) + "\r\n";
  req += "\r\n";
  if (!c.Send(req)) return std::nullopt;
  return c.Read();
}

}  // namespace sw::testing
