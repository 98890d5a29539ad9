/*
 * Opens one datagram socket, binds it to the configured address and hands the descriptor, with a
 * status text naming the bound address, to the base class's Start. A failed resolve, socket or
 * bind returns an error before Start is reached.
 */
#include "source/udp/udp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace sw::source::udp {

Source::Source(Options opts) : SocketSource("socket cerrado"), opts_(std::move(opts)) {}

Result<void> Source::Open(const Context& ctx) {
  auto addr = dgram::ResolveUDP(opts_.Address);
  if (!addr.ok()) return Errorf("udp: dirección {}: {}", Quote(opts_.Address), addr.error());
  int fd = ::socket(addr->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("udp: bind {}: {}", opts_.Address, dgram::ErrnoError(errno));
  if (::bind(fd, addr->sa(), addr->len) != 0) {
    // The bind error is captured first because close may overwrite errno.
    Error cause = dgram::ErrnoError(errno);
    ::close(fd);
    return Errorf("udp: bind {}: {}", opts_.Address, cause);
  }
  dgram::DisableMulticastAll(fd);
  std::string detail = "bound " + dgram::LocalAddr(fd) + dgram::ConfigureRcvBuf(fd, opts_.RcvBuf);
  if (!Start(ctx, fd, std::move(detail))) return Error("udp: fuente cerrada");
  return Ok();
}

}  // namespace sw::source::udp
