/*
 * Table-driven checks of two helpers, one that splits a trap destination into host and port and
 * one that decides whether a health state counts as an alarm. The rows do not depend on each
 * other, and each check prints its input when it fails.
 */
#include <gtest/gtest.h>

#include "snmp/sink.h"
#include "snmp/trap.h"

namespace sw::snmp {
namespace {

TEST(SplitTarget, HostAndPort) {
  struct Case {
    std::string in, host;
    int port;
  } cases[] = {
      {"nms.example:1620", "nms.example", 1620},
      {"nms.example", "nms.example", 162},  // no port
      {"10.0.0.1:70000", "10.0.0.1", 162},  // out of range
      {"10.0.0.1:0", "10.0.0.1", 162},      // out of range
      {"10.0.0.1:abc", "10.0.0.1", 162},    // not a number
      {"10.0.0.1:", "10.0.0.1", 162},       // empty port
      {"[::1]:1620", "::1", 1620},          // bracketed IPv6
      {"[::1]", "::1", 162},
      {"fe80::1", "fe80::1", 162},  // bare IPv6: all host
  };
  for (const auto& c : cases) {
    Target t = SplitTarget(c.in);
    EXPECT_EQ(t.host, c.host) << c.in;
    EXPECT_EQ(t.port, c.port) << c.in;
  }
}

TEST(InAlarm, Rules) {
  using H = monitor::Health;
  struct Case {
    H h;
    bool any, down;
  } cases[] = {
      {H::Connecting, false, false}, {H::NoData, false, false},  {H::Receiving, false, false},
      {H::Stalled, true, true},      {H::Degraded, true, false}, {H::Down, true, true},
      {H::FromInt(9), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InAlarm(c.h, "any"), c.any) << c.h.value();
    // A setting other than "down" acts like "any"; "down" leaves out Degraded.
    EXPECT_EQ(InAlarm(c.h, "whatever"), c.any) << c.h.value();
    EXPECT_EQ(InAlarm(c.h, "down"), c.down) << c.h.value();
  }
}

}  // namespace
}  // namespace sw::snmp
