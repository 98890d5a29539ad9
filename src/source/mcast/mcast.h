// Multicast source: joins an IPv4 group (any-source or source-specific, on a chosen interface or
// the system's default) and receives through the datagram receiver. Preflight reads the kernel
// settings that commonly break multicast reception.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "source/dgram/socket_source.h"

namespace sw::source::mcast {

struct Options {
  std::string Group;      // group address
  std::string Address;    // group:port as written
  std::string Interface;  // interface name, empty for the system default
  std::string SSMSource;  // source address for source-specific multicast, empty for any source
  int64_t RcvBuf = 0;     // bytes, 0 = default
};

class Source final : public dgram::SocketSource {
 public:
  // Checks the options; see New.
  explicit Source(Options opts);

  Result<void> Open(const Context& ctx) override;

 private:
  const Options opts_;
  in_addr group_{};
  in_addr ssm_{};
  bool haveSSM_ = false;
};

// Validates the options (group, source, address) and builds the source.
Result<std::shared_ptr<Source>> New(Options opts);

// Warnings about kernel settings under root (normally "/proc"); empty when nothing is wrong.
std::vector<std::string> Preflight(std::string_view iface, std::string_view root = "/proc");

}  // namespace sw::source::mcast
