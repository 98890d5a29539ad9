/*
 * Runs a Python HTTP server as a child process, learns its port from the child's standard output
 * and reads the received requests back from a log file. A constructor that gives up early leaves
 * port_ at 0, which is how ok() reports failure. Requests parses the whole log again on each call,
 * so it returns what had been written by then.
 */
#include "support/http_server.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text.h"

namespace sw::testing {

namespace {
// Together with the process id, keeps the log names of several servers apart.
std::atomic<int> serial{0};
}

HttpServer::HttpServer(std::string root) : root_(std::move(root)) {
  // The system interpreter starts in a fraction of the time a version-manager shim takes.
  std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (!HaveProgram(python)) return;
  log_ = "/tmp/sw-http-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".log";
  std::ofstream(log_, std::ios::trunc).close();
  proc_ = std::make_unique<Process>(std::vector<std::string>{
      python, std::string(SW_SOURCE_DIR) + "/tests/support/http_server.py", root_, log_});
  if (!proc_->WaitForOutput("PORT ", 20 * kSecond)) return;
  // The line may still be incomplete right after the prefix shows up.
  for (int i = 0; i < 200; i++) {
    std::string out = proc_->Stdout();
    size_t p = out.find("PORT ");
    size_t nl = out.find('\n', p);
    // Without the newline the number could be cut short, such as "PORT 81" on the way to "PORT
    // 8123".
    if (nl != std::string::npos) {
      port_ = std::stoi(out.substr(p + 5, nl - p - 5));
      return;
    }
    ::usleep(10'000);
  }
}

HttpServer::~HttpServer() {
  proc_.reset();
  if (!log_.empty()) ::unlink(log_.c_str());
}

std::string HttpServer::Base(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

std::vector<HttpServer::Request> HttpServer::Requests() const {
  std::vector<Request> out;
  std::ifstream f(log_);
  std::string line;
  while (std::getline(f, line)) {
    auto j = ParseJson(line);
    // A line that does not parse, such as one still being written, is left out.
    if (!j.ok()) continue;
    Request r;
    r.path = (*j)["path"].get<std::string>();
    for (auto& [k, v] : (*j)["headers"].items()) r.headers[ToLower(k)] = v.get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

std::string HttpServer::RedirectPath(int code, const std::string& to) {
  std::string enc;
  // unsigned char keeps bytes above 127 from reaching isalnum as negative values, which is
  // undefined.
  for (unsigned char c : to) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      enc.push_back(static_cast<char>(c));
    } else {
      enc += fmt::format("%{:02X}", c);
    }
  }
  return "/_redirect/" + std::to_string(code) + "?to=" + enc;
}

}  // namespace sw::testing
