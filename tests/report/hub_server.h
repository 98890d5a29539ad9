// A small hub for tests: an HTTP/1.1 server on a free loopback port that records every request
// and answers each with what the test's handler says (status, body, a delay, or a body that
// never ends). It can be stopped and started again on the same port, like a hub going down.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"

namespace sw::report::testing {

struct HubRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HubReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  Duration delay{0};     // before the status line
  bool endless = false;  // the body never ends
};

class TestHub {
 public:
  using Handler = std::function<HubReply(const HubRequest&)>;
  explicit TestHub(Handler h = nullptr);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  bool ok() const { return port_ > 0; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetHandler(Handler h);
  std::vector<HubRequest> Requests() const;

  // Stops listening (connections are refused) / listens again on the same port.
  void Stop();
  bool Start();

 private:
  void acceptLoop(int fd);
  void serve(int fd);

  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<HubRequest> reqs_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  std::jthread listener_;
  std::mutex connMu_;
  std::vector<std::jthread> conns_;
};

}  // namespace sw::report::testing
