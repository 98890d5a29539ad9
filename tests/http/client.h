// A raw HTTP/1.1 client over a loopback TCP socket, for tests that need to control exactly what
// is sent and when (half headers, oversized headers, keep-alive, walking away mid-response).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/time.h"

namespace sw::testing {

struct HTTPReply {
  int Status = 0;
  std::map<std::string, std::string> Header;  // names lower-cased
  std::string Body;
};

class RawConn {
 public:
  explicit RawConn(int port, const std::string& host = "127.0.0.1");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads one response (Content-Length, chunked or until close) within d.
  std::optional<HTTPReply> Read(Duration d = 20 * kSecond);
  // Reads whatever arrives within d (at most max bytes).
  std::string ReadSome(size_t max, Duration d);
  // True when the server closed the connection within d (EOF or reset).
  bool WaitClosed(Duration d);
  void Close();

 private:
  bool fill(Duration d);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection; Authorization given as "user:password" when not empty.
std::optional<HTTPReply> Get(int port, const std::string& path, const std::string& auth = "",
                             const std::string& host = "127.0.0.1");

}  // namespace sw::testing
