// A client of the live event stream over a raw connection: sends the request, checks the
// headers, undoes the chunked framing and splits the body into frames (text up to a blank line).
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "http/client.h"

namespace sw::testing {

class EventClient {
 public:
  EventClient(int port, const std::string& headers = "", const std::string& path = "/events")
      : conn_(port) {
    conn_.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }

  // Reads the status line and headers (names lower-cased).
  bool ReadHeaders(Duration d = 20 * kSecond) {
    MonoTime end = MonoNow() + d;
    size_t at;
    while ((at = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (MonoNow() > end) return false;
      raw_ += conn_.ReadSome(1 << 20, 20 * kMillisecond);
    }
    std::string head = raw_.substr(0, at);
    raw_.erase(0, at + 4);
    size_t sp = head.find(' ');
    Status = std::stoi(head.substr(sp + 1, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        Header[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = next;
    }
    return true;
  }

  // The next frame (without its blank line), or nullopt when none arrived within d.
  std::optional<std::string> Next(Duration d = 20 * kSecond) {
    MonoTime end = MonoNow() + d;
    while (frames_.empty()) {
      if (MonoNow() > end) return std::nullopt;
      raw_ += conn_.ReadSome(1 << 20, 20 * kMillisecond);
      dechunk();
    }
    std::string f = frames_.front();
    frames_.pop_front();
    return f;
  }

  int Status = 0;
  std::map<std::string, std::string> Header;

 private:
  void dechunk() {
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) break;
      size_t n = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + n + 2) break;
      body_ += raw_.substr(eol + 2, n);
      raw_.erase(0, eol + 2 + n + 2);
    }
    size_t at;
    while ((at = body_.find("\n\n")) != std::string::npos) {
      frames_.push_back(body_.substr(0, at));
      body_.erase(0, at + 2);
    }
  }

  RawConn conn_;
  std::string raw_, body_;
  std::deque<std::string> frames_;
};

}  // namespace sw::testing
