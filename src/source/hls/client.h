// The HTTP client of the HLS source: GET with a size limit, the User-Agent "sigwarden/1.0", and
// its own redirect loop so that configured headers (credentials) are dropped on every hop that
// leaves the playlist's domain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace sw::source::hls {

constexpr size_t kPlaylistLimit = 4 << 20;
constexpr size_t kSegmentLimit = 64 << 20;
constexpr int kMaxRedirects = 10;

class Client {
 public:
  // origin: the playlist URL whose domain may receive headers. timeout bounds each whole request,
  // redirects and body included.
  Client(std::string origin, Duration timeout,
         std::optional<std::map<std::string, std::string>> headers);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET url into out (cleared first); a body longer than limit is cut there without error.
  // finalURL, when given, receives the URL the body came from after redirects: the base that
  // relative references in it resolve against. Not safe for concurrent use: one request at a time.
  Result<void> Get(const Context& ctx, const std::string& url, size_t limit,
                   std::vector<uint8_t>& out, std::string* finalURL = nullptr);
  // The last Get failed because the server could not be reached or could not serve: no answer
  // (name, connection, time-out) or a 5xx status. A 4xx answer or a cancellation is not that.
  bool Unreachable() const { return unreachable_; }

 private:
  bool unreachable_ = false;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sw::source::hls
