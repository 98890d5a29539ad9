// The SNMP sink against a real snmptrapd on loopback: which snapshots raise traps, and what the
// NMS decodes from them.
#include <gtest/gtest.h>

#include <mutex>

#include "snmp/sink.h"
#include "snmp/trapd.h"
#include "support/log_capture.h"
#include "support/net.h"

namespace sw::snmp {
namespace {

using monitor::Health;
using testing::Notification;
using testing::TrapReceiver;

// Feeds hand-made snapshots to the SNMP sink and checks the notifications as a real trap daemon
// prints them, so the alarm rule and the encoding are tested together. Each test starts a
// receiver, points a sink's configuration at it, starts the sink and then calls Update. Traps
// arrive later, so results are read after WaitFor(n), where n counts all notifications since the
// receiver started, not just new ones. The constants are compared with the daemon's numeric
// output, so they hold only while no MIB is loaded.
const std::string kTrapOID = ".1.3.6.1.6.3.1.1.4.1.0";
const std::string kAlarm = "OID: .1.3.6.1.4.1.32473.0.1";
const std::string kClear = "OID: .1.3.6.1.4.1.32473.0.2";
std::string obj(int n) { return ".1.3.6.1.4.1.32473.1." + std::to_string(n) + ".0"; }

monitor::Snapshot snap(const std::string& id, Health h, double mbps = 0) {
  monitor::Snapshot s;
  s.SourceID = id;
  s.URI = id;
  s.Name = "canal " + id.substr(id.size() - 4);
  s.Health = h;
  s.HealthDetail = h == Health::Receiving ? "" : "CC errors 12/s";
  s.Transport.MbpsRecvRate = mbps;
  return s;
}

monitor::SNMPConfig cfgFor(const TrapReceiver& r, const std::string& alarmOn = "any",
                           const std::string& community = "noc") {
  return {true, r.Target(), community, alarmOn};
}

// The traps of one stream, in arrival order, as "alarm"/"clear".
std::vector<std::string> kindsOf(const std::vector<Notification>& ns, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& n : ns) {
    // Several sinks share one receiver, so other streams' traps are skipped by their source
    // object, compared in the daemon's printed form, quotes included.
    if (n.Get(obj(2)) != "STRING: \"" + id + "\"") continue;
    out.push_back(n.Get(kTrapOID) == kAlarm ? "alarm" : "clear");
  }
  return out;
}

TEST(SNMPSink, AlarmAndClearFollowTheRule) {
  TrapReceiver rx("noc");
  ASSERT_TRUE(rx.ok()) << rx.Log();
  using H = Health;
  // Under "down", Degraded alone raises nothing. Moving from one alarming state to another, as
  // from Down to Stalled, sends no second alarm. Under "any", Connecting and NoData raise nothing,
  // but Connecting does clear an alarm, so the Degraded after it raises a new one.
  struct Case {
    std::string alarmOn;
    std::vector<Health> seq;
    std::vector<std::string> want;
  } cases[] = {
      {"down", {H::Receiving, H::Degraded, H::Receiving}, {}},
      {"down", {H::Receiving, H::Stalled, H::Receiving}, {"alarm", "clear"}},
      {"down", {H::Down, H::Stalled, H::Degraded, H::Receiving}, {"alarm", "clear"}},
      {"any", {H::Receiving, H::Degraded, H::Down, H::Receiving}, {"alarm", "clear"}},
      {"any", {H::Connecting, H::NoData, H::Receiving}, {}},
      {"any", {H::Stalled, H::Connecting, H::Degraded}, {"alarm", "clear", "alarm"}},
  };
  Context ctx = Context::Background();
  size_t total = 0;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (size_t i = 0; i < std::size(cases); i++) {
    auto& sink =
        sinks.emplace_back(std::make_unique<Sink>("sonda-1", cfgFor(rx, cases[i].alarmOn)));
    sink->Start(ctx);
    // Each case has its own stream, from 5000 to 5005, so the traps can be sorted by case whatever
    // order the sinks send them in.
    std::string id = "udp://:" + std::to_string(5000 + i);
    for (Health h : cases[i].seq) sink->Update(snap(id, h));
    total += cases[i].want.size();
  }
  std::vector<Notification> got = rx.WaitFor(total);
  // Nothing more arrives: a last alarm through every sink comes after all of their traps.
  for (auto& s : sinks) s->Update(snap("udp://:9999", Health::Down));
  // The cases expect 9 traps, and the six sinks add one each: 15. Down is an alarm under both
  // rules, so every sink sends its marker.
  got = rx.WaitFor(total + sinks.size());
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string id = "udp://:" + std::to_string(5000 + i);
    EXPECT_EQ(kindsOf(got, id), cases[i].want) << "case " << i << " (" << cases[i].alarmOn << ")";
  }
  ctx.Cancel();
}

TEST(SNMPSink, VarbindsAsTheNMSDecodesThem) {
  TrapReceiver rx("noc");
  ASSERT_TRUE(rx.ok()) << rx.Log();
  Context ctx = Context::Background();
  // The callback's fixed answer must come back as object 7 of the alarm.
  Sink sink("sonda-1", cfgFor(rx), Sink::kQueue,
            [](const monitor::Snapshot&) { return std::string("sync_loss"); });
  sink.Start(ctx);

  const std::string url = "srt://feed.example:9000?passphrase=topsecret99&mode=caller";
  monitor::Snapshot bad = snap(url, Health::Degraded, 12.3456);
  bad.Name = "Canal 7";
  sink.Update(bad);
  sink.Update(snap(url, Health::Receiving, 12.0));
  sink.Update(snap(url, Health::Down, 0.0004));
  // The Down snapshot has just raised a second alarm, so the removal has something to clear; that
  // clear is the fourth trap.
  sink.RemoveSource(url);
  std::vector<Notification> got = rx.WaitFor(4);
  ASSERT_EQ(got.size(), 4u) << rx.Log();
  EXPECT_EQ(rx.Log().find("topsecret99"), std::string::npos) << "the passphrase left the agent";

  auto oids = [](const Notification& n) {
    std::vector<std::string> o;
    for (const auto& v : n.vars) o.push_back(v.oid);
    return o;
  };
  const std::vector<std::string> common = {
      ".1.3.6.1.2.1.1.3.0", kTrapOID, obj(1), obj(2), obj(3), obj(4), obj(5), obj(6)};
  std::vector<std::string> alarmOIDs = common;
  alarmOIDs.insert(alarmOIDs.end(), {obj(7), obj(8), obj(9)});

  const Notification& alarm = got[0];
  EXPECT_EQ(alarm.community, "noc");
  // Comparing whole lists checks the order and rules out extras: an alarm carries 11 variables, a
  // clear only the first 8.
  EXPECT_EQ(oids(alarm), alarmOIDs);
  EXPECT_EQ(alarm.vars[0].value.rfind("Timeticks: ", 0), 0u) << alarm.vars[0].value;
  EXPECT_EQ(alarm.Get(kTrapOID), kAlarm);
  EXPECT_EQ(alarm.Get(obj(1)), "STRING: \"sonda-1\"");
  std::string pubID = alarm.Get(obj(2));
  EXPECT_EQ(pubID.rfind("STRING: \"srt://feed.example:9000", 0), 0u) << pubID;
  EXPECT_EQ(alarm.Get(obj(3)), "STRING: \"Canal 7\"");
  EXPECT_EQ(alarm.Get(obj(4)).rfind("STRING: \"srt://feed.example:9000", 0), 0u);
  EXPECT_EQ(alarm.Get(obj(5)), "INTEGER: 4");
  EXPECT_EQ(alarm.Get(obj(6)), "STRING: \"DEGRADED\"");
  EXPECT_EQ(alarm.Get(obj(7)), "STRING: \"sync_loss\"");
  EXPECT_EQ(alarm.Get(obj(8)), "STRING: \"CC errors 12/s\"");
  EXPECT_EQ(alarm.Get(obj(9)), "Gauge32: 12346");  // 12.3456 Mbit/s, rounded

  const Notification& clear = got[1];
  EXPECT_EQ(oids(clear), common);
  EXPECT_EQ(clear.Get(kTrapOID), kClear);
  EXPECT_EQ(clear.Get(obj(2)), pubID);
  EXPECT_EQ(clear.Get(obj(5)), "INTEGER: 2");
  EXPECT_EQ(clear.Get(obj(6)), "STRING: \"RECEIVING\"");

  EXPECT_EQ(got[2].Get(obj(6)), "STRING: \"DOWN\"");
  // 0.0004 Mbit/s is 0.4 kbit/s, which rounds to 0.
  EXPECT_EQ(got[2].Get(obj(9)), "Gauge32: 0");

  // Removal of a stream in alarm: a clear that reads RECEIVING, with the last name and no URL.
  const Notification& removed = got[3];
  EXPECT_EQ(oids(removed), common);
  EXPECT_EQ(removed.Get(kTrapOID), kClear);
  EXPECT_EQ(removed.Get(obj(2)), pubID);
  // The name comes from the latest snapshot, not from the "Canal 7" of the first: snap() built it
  // from the end of the URL.
  EXPECT_EQ(removed.Get(obj(3)), "STRING: \"canal ller\"");
  EXPECT_EQ(removed.Get(obj(4)), "\"\"");
  EXPECT_EQ(removed.Get(obj(5)), "INTEGER: 2");
  EXPECT_EQ(removed.Get(obj(6)), "STRING: \"RECEIVING\"");
  ctx.Cancel();
}

TEST(SNMPSink, ConfigurationChangesAndFailures) {
  TrapReceiver rx("noc");
  ASSERT_TRUE(rx.ok()) << rx.Log();
  sw::testing::CapturedLog warnings;
  Context ctx = Context::Background();
  monitor::SNMPConfig off = cfgFor(rx);
  off.Enabled = false;
  Sink sink("sonda-1", off);
  sink.Start(ctx);

  // Disabled: nothing queued, and the stream's flag stays false, so once enabled the stream
  // still in alarm raises one.
  sink.Update(snap("udp://:5001", Health::Down));
  sink.SetConfig(cfgFor(rx));
  // The stream is idle: its next snapshot repeats this one, and still alarms under the new
  // configuration.
  monitor::Snapshot again = snap("udp://:5001", Health::Down);
  again.Unchanged = true;
  sink.Update(again);
  std::vector<Notification> got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << rx.Log();
  EXPECT_EQ(got[0].Get(obj(2)), "STRING: \"udp://:5001\"");
  EXPECT_EQ(got[0].community, "noc");

  // An unusable target: warned, the trap discarded.
  monitor::SNMPConfig bad = cfgFor(rx);
  bad.Target = "nms example";
  sink.SetConfig(bad);
  sink.Update(snap("udp://:5002", Health::Down));
  ASSERT_TRUE(sw::testing::WaitUntil([&] { return !warnings.Lines().empty(); }, 20 * kSecond));
  EXPECT_EQ(warnings.Lines()[0], "aviso: SNMP: no pude conectar al NMS \"nms example\"");

  // Back to a good configuration: a new session.
  sink.SetConfig(cfgFor(rx));
  sink.Update(snap("udp://:5003", Health::Down));
  got = rx.WaitFor(2);
  ASSERT_EQ(got.size(), 2u) << rx.Log();
  EXPECT_EQ(got[1].Get(obj(2)), "STRING: \"udp://:5003\"");

  // Disabled while in alarm, idle meanwhile, enabled again: the stream alarms anew.
  sink.SetConfig(off);
  monitor::Snapshot idle = snap("udp://:5003", Health::Down);
  idle.Unchanged = true;
  sink.Update(idle);
  sink.SetConfig(cfgFor(rx));
  sink.Update(idle);
  got = rx.WaitFor(3);
  ASSERT_EQ(got.size(), 3u) << rx.Log();
  EXPECT_EQ(got[2].Get(kTrapOID), kAlarm);
  EXPECT_EQ(got[2].Get(obj(2)), "STRING: \"udp://:5003\"");
  EXPECT_EQ(sink.Config(), cfgFor(rx));
  ctx.Cancel();
}

TEST(SNMPSink, MIBGivesNames) {
  TrapReceiver rx("noc", std::string(SW_SOURCE_DIR) + "/mibs");
  ASSERT_TRUE(rx.ok()) << rx.Log();
  Context ctx = Context::Background();
  // The non-ASCII letter must arrive readable. With the MIB loaded the daemon prints this name as
  // text, without the quotes seen in the numeric tests.
  Sink sink("sonda-ñ", cfgFor(rx));
  sink.Start(ctx);
  sink.Update(snap("udp://:5001", Health::Stalled, 1.5));
  std::vector<Notification> got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << rx.Log();
  const Notification& n = got[0];
  // snmpTrapOID.0 itself is named by SNMPv2-MIB, which need not be installed; its value is ours.
  ASSERT_GE(n.vars.size(), 2u) << rx.Log();
  EXPECT_EQ(n.vars[1].value, "OID: SIGWARDEN-MIB::swStreamAlarm") << rx.Log();
  EXPECT_EQ(n.Get("SIGWARDEN-MIB::swAgentName.0"), "STRING: sonda-ñ") << rx.Log();
  // The packet holds only the number 3; the label comes from the MIB, as does the unit after 1500,
  // the 1.5 Mbit/s in kbit/s.
  EXPECT_EQ(n.Get("SIGWARDEN-MIB::swStreamHealth.0"), "INTEGER: stalled(3)") << rx.Log();
  EXPECT_EQ(n.Get("SIGWARDEN-MIB::swStreamRateKbps.0"), "Gauge32: 1500 kbit/s") << rx.Log();
  ctx.Cancel();
}

}  // namespace
}  // namespace sw::snmp
