// A real snmptrapd on a free loopback port that logs every notification it accepts, and a reader
// of that log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace sw::snmp::testing {

struct Varbind {
  std::string oid;    // as snmptrapd prints it (numeric with -On, names with a MIB)
  std::string value;  // "TYPE: value" as printed, e.g. "STRING: \"x\"", "INTEGER: 4"
};
struct Notification {
  std::string community;
  std::vector<Varbind> vars;
  // The value of the varbind named oid, or "" when absent.
  std::string Get(const std::string& oid) const;
};

class TrapReceiver {
 public:
  // community: the only community accepted. mibDir non-empty loads SIGWARDEN-MIB from there and
  // prints names instead of numbers.
  explicit TrapReceiver(const std::string& community, const std::string& mibDir = "");
  ~TrapReceiver();

  bool ok() const { return ok_; }
  std::string Target() const;  // "127.0.0.1:<port>"
  std::string Log() const;
  std::vector<Notification> Notifications() const;
  // Polls until at least n notifications were logged.
  std::vector<Notification> WaitFor(size_t n) const;

 private:
  std::string dir_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<sw::testing::Process> proc_;
};

}  // namespace sw::snmp::testing
