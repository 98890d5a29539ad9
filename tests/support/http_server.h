// A small HTTP server for tests (tests/support/http_server.py run as a child process): serves a
// directory, answers redirects and chosen status codes, and records the headers it received.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace sw::testing {

class HttpServer {
 public:
  // Serves root on 127.0.0.1 and a free port. ok() is false when python3 is missing or the
  // server did not come up.
  explicit HttpServer(std::string root);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://<host>:<port>"; host "localhost" names the same server under another host name.
  std::string Base(const std::string& host = "127.0.0.1") const;

  struct Request {
    std::string path;                            // with query
    std::map<std::string, std::string> headers;  // names in lower case
  };
  // Every request received so far, in order.
  std::vector<Request> Requests() const;

  // Paths of the routes the server answers besides the files:
  //   /_redirect/<code>?to=<url>, /_status/<code>/<any>, /_chain/<n>/<path>.
  static std::string RedirectPath(int code, const std::string& to);

 private:
  std::string root_, log_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace sw::testing
