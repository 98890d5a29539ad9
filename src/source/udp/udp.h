// Unicast UDP source: MPEG-TS carried directly in datagrams sent to an address of this machine.
#pragma once

#include <cstdint>
#include <string>

#include "source/dgram/socket_source.h"

namespace sw::source::udp {

struct Options {
  std::string Address;  // host:port to bind; empty host = all addresses
  int64_t RcvBuf = 0;   // requested receive buffer in bytes, 0 = system default
};

class Source final : public dgram::SocketSource {
 public:
  explicit Source(Options opts);

  Result<void> Open(const Context& ctx) override;

 private:
  const Options opts_;
};

}  // namespace sw::source::udp
