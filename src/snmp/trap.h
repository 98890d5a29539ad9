// One SNMP v2c notification session built on Net-SNMP's library: the target's host and port, the
// trap PDU with its varbinds, and the send. The library is used without its configuration files
// and without MIBs: every OID is numeric.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace sw::snmp {

// Enterprise subtree of the agent's traps.
inline constexpr const char* kEnterprise = "1.3.6.1.4.1.32473";

// One trap as queued by the sink.
struct trapJob {
  enum Kind { Alarm = 0, Clear = 1 };
  int kind = Alarm;
  std::string sourceID;  // already the public identifier
  std::string name;
  std::string uri;  // public URL; empty in the clear of a removed stream
  int health = 0;
  std::string healthName;
  std::string cause;
  std::string detail;
  uint64_t bitrateKbps = 0;
};

// "HOST[:PUERTO]" split into host and port. The port is 162 when it is missing or not a number
// from 1 to 65535. "[v6]:port" and a bare IPv6 address are understood.
struct Target {
  std::string host;
  int port = 162;
};
Target SplitTarget(const std::string& target);

// A Net-SNMP single session to one NMS (SNMP v2c, 5 s time-out, no retries). Not for concurrent
// use: the sink's task is its only user.
class TrapSession {
 public:
  ~TrapSession();
  TrapSession(const TrapSession&) = delete;
  TrapSession& operator=(const TrapSession&) = delete;

  // Opens the session to target with the community; fails when the host cannot be resolved or
  // the socket cannot be made.
  static Result<std::unique_ptr<TrapSession>> Open(const std::string& target,
                                                   const std::string& community);

  // Sends one SNMPv2-Trap: sysUpTime.0 (uptimeCs hundredths of a second), snmpTrapOID.0, then
  // the job's varbinds.
  Result<void> Send(const std::string& probe, const trapJob& job, uint32_t uptimeCs);

 private:
  explicit TrapSession(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace sw::snmp
