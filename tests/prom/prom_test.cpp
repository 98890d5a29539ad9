#include "prom/prom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "config/config.h"
#include "support/net.h"
#include "support/process.h"

namespace sw::prom {
namespace {

// Snapshot times are set as offsets from this instant, so changing it alters the expected snapshot
// timestamp but not the expected ages.
const Time kNow = Time::FromUnix(1'800'000'000);

// Splits at newlines and drops them. A final newline adds no empty entry, and an empty page gives
// an empty vector.
std::vector<std::string> lines(const std::string& page) {
  std::vector<std::string> out;
  std::istringstream in(page);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Family names in page order, from the TYPE lines.
std::vector<std::string> families(const std::string& page) {
  std::vector<std::string> out;
  for (const std::string& l : lines(page)) {
    // The prefix is 7 characters long, so the name runs from offset 7 to the next space: in "#
    // TYPE abc gauge" that space is at 10, and 10 - 7 = 3 characters are taken.
    if (l.starts_with("# TYPE ")) out.push_back(l.substr(7, l.find(' ', 7) - 7));
  }
  return out;
}

// Sample lines of one family.
std::vector<std::string> samples(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& l : lines(page)) {
    // The name must be followed by a brace (labels) or a space (no labels). Without that, a name
    // would also match longer names that begin with it, such as the _bucket and _count lines of a
    // histogram.
    if (l.starts_with(name + "{") || l.starts_with(name + " ")) out.push_back(l);
  }
  return out;
}

// The base stream of these tests: healthy, synced, with one PID row and one PCR row so that the
// per-PID families have something to print. The snapshot is 500 ms old and its last packet 250 ms
// old; the expected samples rely on both offsets and on the numbers below.
monitor::Snapshot snap(const std::string& id) {
  monitor::Snapshot s;
  s.SourceID = id;
  s.At = kNow.Add(-500 * kMillisecond);
  s.Uptime = 90 * kSecond;
  s.Health = monitor::Health::Receiving;
  s.Transport.PacketsReceived = 1234567;
  s.Transport.MbpsRecvRate = 12.5;
  s.Transport.LastPacketAt = kNow.Add(-250 * kMillisecond);
  s.TS.Synced = true;
  s.TS.MbpsTotal = 12.5;
  ts::PIDStats video;
  video.PID = 256;
  video.Label = "H.264";
  video.Packets = 1000;
  s.TS.PIDs.Add(video);
  ts::PCRStats pcr;
  pcr.PID = 256;
  pcr.JitterMs = 0.5;
  s.TS.PCR.Add(pcr);
  return s;
}

std::string render(const std::vector<monitor::Snapshot>& snaps, StatsProvider* stats = nullptr,
                   RelayProvider* relay = nullptr) {
  std::vector<Entry> entries;
  for (const auto& s : snaps) {
    entries.push_back(
        {std::make_shared<monitor::Snapshot>(s), config::PublicID(s.SourceID), Time(), {}});
  }
  return Render(entries, kNow, stats, relay);
}

// The cases pin both switches to exponent form: 123456 stays plain while 1e6 becomes 1e+06, and
// 0.0001 stays plain while 0.00001 becomes 1e-05. Digits are kept as far as the double needs them:
// 0.1 + 0.2 takes 17, and the largest 64-bit integer, which rounds to 2^64 as a double, prints as
// 1.8446744073709552e+19.
TEST(FormatValue, ShortestFormWithExponentOutsideTheUsualRange) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {12.5, "12.5"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.8e9, "1.8e+09"},
      {1e21, "1e+21"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
  };
  // The wanted text doubles as the failure message, which tells the cases of the loop apart.
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

// No streams means an empty page, not headers without samples. A Sink that never had an Update
// still answers 200 with the exposition content type, so a scrape before the first snapshot
// succeeds.
TEST(Render, EmptyAndHTTP) {
  EXPECT_EQ(render({}), "");
  Sink sink;
  http::Request req;
  http::Response resp;
  sink.ServeHTTP(req, resp);
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(resp.Body, "");
}

// One stream of each transport, in source ID order: families appear as the tables list them, and
// families that only a later stream has follow all those of the first.
TEST(Render, UDPThenSRTThenHLSFollowTheTables) {
  monitor::Snapshot hls = snap("http://cdn/live.m3u8");
  // Assigning even a default-constructed value fills the optional, and its presence is what brings
  // in the HLS families; the SRT block below works the same way.
  hls.Transport.HLS = source::HLSStats{};
  hls.Transport.HLS->TargetDuration = 6 * kSecond;
  hls.Transport.HLS->Endlist = true;
  // The passphrase is in the source ID on purpose: the page is searched for it further down.
  monitor::Snapshot srt = snap("srt://:6000?passphrase=verysecret1");
  srt.Transport.SRT = source::SRTStats{};
  srt.Transport.SRT->MsRTT = 12;
  srt.SRTUnrecovered = true;
  monitor::Snapshot udp = snap("udp://:5000");
  // Only this stream has a name and supports socket drops, so sigwarden_stream_info and the socket
  // drop family first appear with it, at the very end of the page.
  udp.Name = "Canal 7";
  udp.Transport.SocketDropsSupported = true;
  udp.Transport.SocketDrops = 3;
  std::string page = render({hls, srt, udp});  // Render keeps the order given

  // Families that open the page, in the order the first stream, here the HLS one, brings them in.
  const std::vector<std::string> common = {
      "sigwarden_health_state",
      "sigwarden_snapshot_timestamp_seconds",
      "sigwarden_uptime_seconds",
      "sigwarden_transport_packets_received_total",
      "sigwarden_transport_bytes_received_total",
      "sigwarden_transport_packets_per_second",
      "sigwarden_transport_recv_mbps",
      "sigwarden_transport_max_gap_seconds",
  };
  // Families that follow the transport-specific ones of the first stream.
  const std::vector<std::string> tail = {
      "sigwarden_tap_subscribers",
      "sigwarden_tap_dropped_chunks_total",
      "sigwarden_tap_dropped_bytes_total",
      "sigwarden_ts_synced",
      "sigwarden_ts_packets_total",
      "sigwarden_ts_sync_losses_total",
      "sigwarden_ts_cc_errors_total",
      "sigwarden_ts_lost_packets_estimate_total",
      "sigwarden_ts_psi_cc_irregularities_total",
      "sigwarden_ts_tei_total",
      "sigwarden_ts_table_changes_total",
      "sigwarden_ts_null_ratio",
      "sigwarden_ts_bitrate_mbps",
      "sigwarden_ts_payload_bitrate_mbps",
      "sigwarden_ts_scrambled_pids",
      "sigwarden_tr101290_errors_total",
      "sigwarden_ts_pid_packets_total",
      "sigwarden_ts_pid_cc_errors_total",
      "sigwarden_ts_pid_bitrate_mbps",
      "sigwarden_ts_pcr_interval_ms",
      "sigwarden_ts_pcr_jitter_ms",
      "sigwarden_tr101290_applicable",
      "sigwarden_ts_pid_peak_bitrate_mbps",
  };
  // The expected order is built up as the page is: the common families, the packet age, the twelve
  // HLS ones and the tail, all from the first stream. The twenty SRT families come next, since
  // only the second stream has them, and then the two that only the UDP stream adds.
  std::vector<std::string> want = common;
  want.push_back("sigwarden_transport_last_packet_age_seconds");
  for (std::string f :
       {"sigwarden_hls_playlist_fetches_total", "sigwarden_hls_playlist_errors_total",
        "sigwarden_hls_playlist_age_seconds", "sigwarden_hls_media_sequence",
        "sigwarden_hls_target_duration_seconds", "sigwarden_hls_segments_downloaded_total",
        "sigwarden_hls_segment_errors_total", "sigwarden_hls_segment_fetch_ms",
        "sigwarden_hls_download_ratio", "sigwarden_hls_discontinuities_total",
        "sigwarden_hls_variant_bandwidth_bps", "sigwarden_hls_endlist"}) {
    want.push_back(f);
  }
  want.insert(want.end(), tail.begin(), tail.end());
  for (std::string f : {"sigwarden_srt_rtt_ms",
                        "sigwarden_srt_link_capacity_mbps",
                        "sigwarden_srt_recv_rate_mbps",
                        "sigwarden_srt_negotiated_latency_ms",
                        "sigwarden_srt_recv_buffer_ms",
                        "sigwarden_srt_flow_window",
                        "sigwarden_srt_flight_size",
                        "sigwarden_srt_recv_retrans_rate",
                        "sigwarden_srt_recv_loss_rate",
                        "sigwarden_srt_pkt_recv_total",
                        "sigwarden_srt_pkt_recv_loss_total",
                        "sigwarden_srt_pkt_recv_lost_total",
                        "sigwarden_srt_pkt_recv_late_total",
                        "sigwarden_srt_pkt_recv_retrans_total",
                        "sigwarden_srt_pkt_recv_drop_total",
                        "sigwarden_srt_pkt_recv_belated_total",
                        "sigwarden_srt_pkt_recv_undecrypt_total",
                        "sigwarden_srt_ack_sent_total",
                        "sigwarden_srt_nak_sent_total",
                        "sigwarden_srt_recv_unrecovered",
                        "sigwarden_stream_info",
                        "sigwarden_transport_socket_drops_total"}) {
    want.push_back(f);
  }
  // Comparing whole vectors catches a missing, extra, misplaced or repeated TYPE line alike.
  EXPECT_EQ(families(page), want);

  // Samples: under their family, in stream order; the source label is the public identifier.
  std::string srtID = config::PublicID(srt.SourceID);
  EXPECT_EQ(page.find("verysecret1"), std::string::npos);
  // The expected label is computed with PublicID rather than written out, so this test does not
  // fix how a passphrase is hidden, only that it is absent.
  EXPECT_EQ(samples(page, "sigwarden_srt_rtt_ms"),
            std::vector<std::string>{"sigwarden_srt_rtt_ms{source=\"" + srtID + "\"} 12"});
  EXPECT_EQ(
      samples(page, "sigwarden_stream_info"),
      std::vector<std::string>{"sigwarden_stream_info{name=\"Canal 7\",source=\"udp://:5000\"} 1"});
  EXPECT_EQ(samples(page, "sigwarden_transport_packets_received_total").size(), 3u);
  // Index 2 is the UDP stream, third in the order passed to render. The count 1234567 is past the
  // plain range of FormatValue, hence the exponent.
  EXPECT_EQ(samples(page, "sigwarden_transport_packets_received_total")[2],
            "sigwarden_transport_packets_received_total{source=\"udp://:5000\"} 1.234567e+06");
  EXPECT_EQ(samples(page, "sigwarden_transport_recv_mbps")[0],
            "sigwarden_transport_recv_mbps{source=\"http://cdn/live.m3u8\"} 12.5");
  // kNow minus LastPacketAt: 250 ms, printed in seconds as 0.25.
  EXPECT_EQ(samples(page, "sigwarden_transport_last_packet_age_seconds")[0],
            "sigwarden_transport_last_packet_age_seconds{source=\"http://cdn/live.m3u8\"} 0.25");
  EXPECT_EQ(samples(page, "sigwarden_hls_target_duration_seconds")[0],
            "sigwarden_hls_target_duration_seconds{source=\"http://cdn/live.m3u8\"} 6");
  EXPECT_EQ(samples(page, "sigwarden_srt_recv_unrecovered")[0],
            "sigwarden_srt_recv_unrecovered{source=\"" + srtID + "\"} 1");
  // The snapshot's own time and not the render time: 1800000000 - 0.5 = 1799999999.5, which prints
  // as 1.7999999995e+09.
  EXPECT_EQ(
      samples(page, "sigwarden_snapshot_timestamp_seconds")[0],
      "sigwarden_snapshot_timestamp_seconds{source=\"http://cdn/live.m3u8\"} 1.7999999995e+09");
  std::vector<std::string> health = samples(page, "sigwarden_health_state");
  // Six state rows for each of three streams. Row 2 is the third state of the first stream, and
  // row 13 = 2 * 6 + 1 is the second state of the third stream. The ASSERT stops the test before
  // the indexing below could run past the end.
  ASSERT_EQ(health.size(), 18u);
  EXPECT_EQ(health[0],
            "sigwarden_health_state{source=\"http://cdn/live.m3u8\",state=\"connecting\"} 0");
  EXPECT_EQ(health[2],
            "sigwarden_health_state{source=\"http://cdn/live.m3u8\",state=\"receiving\"} 1");
  EXPECT_EQ(health[13], "sigwarden_health_state{source=\"udp://:5000\",state=\"no_data\"} 0");
  std::vector<std::string> tr = samples(page, "sigwarden_tr101290_errors_total");
  // Fourteen indicators for each of three streams, so rows 0 and 13 are the first and last of the
  // HLS stream.
  ASSERT_EQ(tr.size(), 42u);
  EXPECT_EQ(tr[0],
            "sigwarden_tr101290_errors_total{indicator=\"TS_sync_loss\",source=\"http://cdn/"
            "live.m3u8\"} 0");
  EXPECT_EQ(tr[13],
            "sigwarden_tr101290_errors_total{indicator=\"Unreferenced_PID\",source=\"http://cdn/"
            "live.m3u8\"} 0");
  // Labels are expected in alphabetical order: label, pid, source. Since lines are compared as
  // text, a change of label order breaks these checks.
  EXPECT_EQ(samples(page, "sigwarden_ts_pid_packets_total")[0],
            "sigwarden_ts_pid_packets_total{label=\"H.264\",pid=\"256\",source=\"http://cdn/"
            "live.m3u8\"} 1000");
  EXPECT_EQ(samples(page, "sigwarden_ts_pcr_jitter_ms")[0],
            "sigwarden_ts_pcr_jitter_ms{pid=\"256\",source=\"http://cdn/live.m3u8\"} 0.5");
  // Headers carry the help text unescaped.
  EXPECT_NE(
      page.find("# HELP sigwarden_health_state Estado de salud actual (1 en el estado activo)\n"
                "# TYPE sigwarden_health_state gauge\n"),
      std::string::npos);
}

TEST(Render, LabelEscapingUnknownHealthAudioAndSCTE35) {
  monitor::Snapshot s = snap("udp://:5000");
  // The value holds a quote, a backslash and a real newline. In the page each becomes a
  // two-character escape, so the sample stays on one line.
  s.Name = "a\"b\\c\nd";
  // 9 matches none of the listed states, so each state row must read 0 instead of one of them
  // being picked.
  s.Health = monitor::Health::FromInt(9);
  s.Audio.Measuring = true;
  // The sample gives how many channels are mute, not which: channels 1 and 2 give 2.
  s.Audio.MuteChannels.Add(1);
  s.Audio.MuteChannels.Add(2);
  s.TS.SCTE35.Present = true;
  auto cue = std::make_shared<ts::SpliceEvent>();
  cue->Command = "splice_insert";
  cue->OutOfNetwork = true;
  // Two seconds before kNow gives an age of 2, and the 30000 ms below come out as 30 seconds.
  cue->At = kNow.Add(-2 * kSecond);
  cue->HasDuration = true;
  cue->DurationMs = 30000;
  s.TS.SCTE35.Last = cue;
  std::string page = render({s});

  EXPECT_EQ(samples(page, "sigwarden_stream_info")[0],
            "sigwarden_stream_info{name=\"a\\\"b\\\\c\\nd\",source=\"udp://:5000\"} 1");
  for (const std::string& l : samples(page, "sigwarden_health_state")) {
    EXPECT_TRUE(l.ends_with(" 0")) << l;
  }
  EXPECT_EQ(samples(page, "sigwarden_audio_mute_channels")[0],
            "sigwarden_audio_mute_channels{source=\"udp://:5000\"} 2");
  EXPECT_TRUE(samples(page, "sigwarden_audio_loudness_lufs").empty());  // no loudness yet
  EXPECT_EQ(
      samples(page, "sigwarden_scte35_last_out_of_network")[0],
      "sigwarden_scte35_last_out_of_network{command=\"splice_insert\",source=\"udp://:5000\"} 1");
  EXPECT_EQ(samples(page, "sigwarden_scte35_last_age_seconds")[0],
            "sigwarden_scte35_last_age_seconds{source=\"udp://:5000\"} 2");
  EXPECT_EQ(samples(page, "sigwarden_scte35_last_duration_seconds")[0],
            "sigwarden_scte35_last_duration_seconds{source=\"udp://:5000\"} 30");
  // HasPreRoll was left unset on the cue, so the row is left out rather than printed as 0.
  EXPECT_TRUE(samples(page, "sigwarden_scte35_last_preroll_seconds").empty());
  std::vector<std::string> f = families(page);
  // Gives the index of a family in page order; a name that is absent yields f.size().
  auto pos = [&](const std::string& n) { return std::find(f.begin(), f.end(), n) - f.begin(); };
  EXPECT_LT(pos("sigwarden_ts_pcr_jitter_ms"), pos("sigwarden_audio_silent"));
  EXPECT_LT(pos("sigwarden_audio_mute_channels"), pos("sigwarden_scte35_messages_total"));
}

struct FakeStats : StatsProvider {
  Result<UptimeFigures> Uptime(const std::string& src, Time since, Time until) override {
    // Pins the history window to exactly 24 hours for each query. It has to be an EXPECT, because
    // the ASSERT macros return without a value and do not compile in a function that returns a
    // Result.
    EXPECT_EQ(until.UnixNano() - since.UnixNano(), (24 * kHour).count());
    if (src == "udp://:1") return Error("db cerrada");
    return UptimeFigures{0.75, 3600, 900};
  }
  Result<int64_t> OpenIncidentCount(const std::string& src) override {
    if (src == "udp://:2") return Error("db cerrada");
    return int64_t{1};
  }
  Result<int64_t> IncidentCount(const std::string&, Time) override { return int64_t{4}; }
};

// Figures are keyed by raw source ID, passphrase included, so the renderer has to turn the keys
// into public labels itself. The srt key belongs to none of the snapshots in the tests, which
// shows that relay rows follow this map and not the stream list.
struct FakeRelay : RelayProvider {
  std::map<std::string, RelayFigures> All() override {
    RelayFigures a;
    a.SentBytes = 1000;
    a.Bps = 2500000;
    a.RefusedSince = kNow;
    return {{"udp://:2", RelayFigures{}}, {"srt://:9?passphrase=x1234567890", a}};
  }
};

TEST(Render, HistoryAndRelayFamilies) {
  FakeStats stats;
  FakeRelay relay;
  std::string page = render({snap("udp://:1"), snap("udp://:2")}, &stats, &relay);
  // A failed uptime query drops the three uptime rows of that stream only; a failed count its row.
  EXPECT_EQ(samples(page, "sigwarden_stream_uptime_ratio"),
            std::vector<std::string>{"sigwarden_stream_uptime_ratio{source=\"udp://:2\"} 0.75"});
  EXPECT_EQ(samples(page, "sigwarden_stream_degraded_ratio"),
            std::vector<std::string>{"sigwarden_stream_degraded_ratio{source=\"udp://:2\"} 0.25"});
  EXPECT_EQ(samples(page, "sigwarden_stream_incidents_open"),
            std::vector<std::string>{"sigwarden_stream_incidents_open{source=\"udp://:1\"} 1"});
  // Neither stream fails this query, so both have a row.
  EXPECT_EQ(samples(page, "sigwarden_stream_incidents_window").size(), 2u);
  std::string srtID = config::PublicID("srt://:9?passphrase=x1234567890");
  // Rows come in the map's key order, and "srt" sorts before "udp" whatever the order of the
  // initializer. 2500000 bits per second print as 2.5 Mbps.
  EXPECT_EQ(samples(page, "sigwarden_relay_bitrate_mbps"),
            (std::vector<std::string>{
                "sigwarden_relay_bitrate_mbps{source=\"" + srtID + "\"} 2.5",
                "sigwarden_relay_bitrate_mbps{source=\"udp://:2\"} 0",
            }));
  // RefusedSince is set for the srt relay, which turns the flag to 1.
  EXPECT_EQ(samples(page, "sigwarden_relay_no_receiver")[0],
            "sigwarden_relay_no_receiver{source=\"" + srtID + "\"} 1");
  // Families follow first use: the first stream has no uptime rows, so its counts lead.
  std::vector<std::string> f = families(page);
  // Guards the iterator arithmetic below, which steps back 10 from the end.
  ASSERT_GE(f.size(), 10u);
  // Takes the five history families and leaves out the last five names of the page, which end with
  // the relay's dropped total.
  EXPECT_EQ(std::vector<std::string>(f.end() - 10, f.end() - 5),
            (std::vector<std::string>{
                "sigwarden_stream_incidents_open", "sigwarden_stream_incidents_window",
                "sigwarden_stream_uptime_ratio", "sigwarden_stream_degraded_ratio",
                "sigwarden_stream_monitored_seconds"}));
  EXPECT_EQ(f.back(), "sigwarden_relay_dropped_total");
  // Without history the table is absent.
  EXPECT_TRUE(samples(render({snap("udp://:2")}), "sigwarden_stream_uptime_ratio").empty());
}

TEST(Render, HistoryWriterFamilies) {
  // Adds writer figures to FakeStats. Each number is different so that a swapped field shows:
  // depth 402, 7 failures, 3 events and 102 samples lost, failing but not locked.
  struct failingWriter : FakeStats {
    std::optional<WriterFigures> Writer() override {
      return WriterFigures{402, 7, 3, 102, true, false};
    }
  } stats;
  std::string page = render({snap("udp://:1")}, &stats, nullptr);
  // These samples describe the history writer as a whole and carry no source label; only the lost
  // total has a label, which tells events from samples.
  const std::pair<const char*, std::vector<std::string>> want[] = {
      {"sigwarden_history_queue_depth", {"sigwarden_history_queue_depth 402"}},
      {"sigwarden_history_write_failures_total", {"sigwarden_history_write_failures_total 7"}},
      {"sigwarden_history_lost_total",
       {"sigwarden_history_lost_total{what=\"events\"} 3",
        "sigwarden_history_lost_total{what=\"samples\"} 102"}},
      {"sigwarden_history_write_failing", {"sigwarden_history_write_failing 1"}},
      {"sigwarden_history_db_locked", {"sigwarden_history_db_locked 0"}},
  };
  for (const auto& [name, lines] : want) EXPECT_EQ(samples(page, name), lines) << name;
  EXPECT_NE(page.find("# TYPE sigwarden_history_write_failures_total counter\n"),
            std::string::npos);
  // A store written without a queue has no writer figures.
  FakeStats plain;
  // FakeStats does not override Writer, so this also covers the default of StatsProvider.
  EXPECT_TRUE(samples(render({snap("udp://:1")}, &plain, nullptr), "sigwarden_history_queue_depth")
                  .empty());
}

TEST(Sink, KeepsTheLatestSnapshotPerStreamSortedByID) {
  Sink sink;
  monitor::Snapshot b = snap("udp://:2");
  sink.Update(b);
  monitor::Snapshot a = snap("udp://:1");
  sink.Update(a);
  a.Transport.PacketsReceived = 7;
  sink.Update(a);
  std::string page = sink.Scrape(kNow);
  EXPECT_EQ(samples(page, "sigwarden_transport_packets_received_total"),
            (std::vector<std::string>{
                "sigwarden_transport_packets_received_total{source=\"udp://:1\"} 7",
                "sigwarden_transport_packets_received_total{source=\"udp://:2\"} 1.234567e+06",
            }));
  sink.RemoveSource("udp://:1");
  EXPECT_EQ(samples(sink.Scrape(kNow), "sigwarden_uptime_seconds").size(), 1u);

  // Delivered by a runner (with its stream's table): an idle repeat after the stream was removed
  // and added again finds no stale record; it is kept anew.
  monitor::SlotTable table;
  monitor::Snapshot c = snap("udp://:3");
  c.Slots.Reset(&table);
  sink.Update(c);
  sink.RemoveSource("udp://:3");
  c.Unchanged = true;
  c.Uptime = 42s;
  sink.Update(c);
  EXPECT_EQ(samples(sink.Scrape(kNow), "sigwarden_uptime_seconds"),
            (std::vector<std::string>{"sigwarden_uptime_seconds{source=\"udp://:2\"} 90",
                                      "sigwarden_uptime_seconds{source=\"udp://:3\"} 42"}));
}

// promtool reads the whole page; the only remarks allowed are the unit abbreviations that the
// exposed names carry on purpose (dashboards depend on them).
TEST(Promtool, ChecksAFullPage) {
  if (!sw::testing::HaveProgram("promtool")) GTEST_SKIP() << "promtool missing";
  monitor::Snapshot udp = snap("udp://:5000");
  udp.Name = "uno";
  udp.Transport.SocketDropsSupported = true;
  udp.Audio.Measuring = true;
  // With the loudness flag set, the audio families include the ones that the escaping test finds
  // empty.
  udp.Audio.HasLoudness = true;
  udp.TS.SCTE35.Present = true;
  auto cue = std::make_shared<ts::SpliceEvent>();
  cue->Command = "splice_insert";
  // Both flags are on so that the optional cue rows are printed too; their values stay at the
  // defaults, as only the format matters here.
  cue->HasPreRoll = cue->HasDuration = true;
  udp.TS.SCTE35.Last = cue;
  monitor::Snapshot srt = snap("srt://:6000");
  srt.Transport.SRT = source::SRTStats{};
  monitor::Snapshot hls = snap("https://cdn/x.m3u8?token=abc");
  hls.Transport.HLS = source::HLSStats{};
  monitor::Snapshot rtp = snap("rtp://:5004");
  rtp.Transport.RTP = source::RTPStats{};
  // The analysis families: service names, the indicators that apply, MDI and its histogram,
  // elementary streams and GOP.
  udp.TS.TR.SIExpected = true;
  udp.TS.TR.PCRAccuracyApplicable = true;
  // Changes the PCR row that snap added; at(0) would throw if the list were empty.
  udp.TS.PCR.items->at(0).CBR = true;
  ts::ProgramInfo prog;
  prog.Number = 1;
  prog.Service = "Canal \"Uno\"";
  prog.Provider = "Prov";
  ts::StreamInfo es;
  es.PID = 256;
  es.StreamType = 0x1B;
  es.PES = 10;
  es.GOP = 25;
  prog.Streams.Add(es);
  udp.TS.Programs.Add(prog);
  udp.TS.MDI.Datagrams = 4;
  // Counts per bucket, not cumulative. The page must add them up: 1 + 0 + 2 = 3 at le="0.005", and
  // 3 again for the total, since the remaining buckets are zero. The total is that of the
  // intervals, not the 4 datagrams.
  udp.TS.MDI.IATCounts = {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  udp.TS.MDI.IATSumMs = 9;
  FakeStats stats;
  FakeRelay relay;
  std::string page = render({hls, rtp, srt, udp}, &stats, &relay);
  const std::string id = config::PublicID(udp.SourceID);
  // Quotes in the service name are escaped here as in the stream name.
  EXPECT_EQ(samples(page, "sigwarden_ts_service_info"),
            std::vector<std::string>{"sigwarden_ts_service_info{program=\"1\",provider=\"Prov\","
                                     "service=\"Canal \\\"Uno\\\"\",source=\"" +
                                     id + "\"} 1"});
  EXPECT_NE(page.find("# TYPE sigwarden_arrival_iat_seconds histogram\n"), std::string::npos);
  EXPECT_NE(
      page.find("sigwarden_arrival_iat_seconds_bucket{le=\"0.005\",source=\"" + id + "\"} 3\n"),
      std::string::npos);
  EXPECT_NE(page.find("sigwarden_arrival_iat_seconds_count{source=\"" + id + "\"} 3\n"),
            std::string::npos);
  EXPECT_NE(page.find("indicator=\"SDT_error\""), std::string::npos);
  EXPECT_NE(page.find("indicator=\"PCR_accuracy_error\""), std::string::npos);

  std::string dir = ::testing::TempDir();
  std::string in = dir + "/page.prom", out = dir + "/promtool.out";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before promtool reads it.
  std::ofstream(in) << page;
  // Standard output is redirected first, so 2>&1 sends the error stream to the same file, and
  // remarks are caught whichever stream they use.
  std::string cmd = "promtool check metrics < " + in + " > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream f(out);
  std::set<std::string> named = {
      "sigwarden_srt_rtt_ms",         "sigwarden_srt_negotiated_latency_ms",
      "sigwarden_srt_recv_buffer_ms", "sigwarden_hls_segment_fetch_ms",
      "sigwarden_ts_pcr_interval_ms", "sigwarden_ts_pcr_jitter_ms"};
  int remarks = 0;
  for (std::string l; std::getline(f, l);) {
    if (l.empty()) continue;
    ++remarks;
    // The metric name is the text up to the first space of a remark.
    std::string name = l.substr(0, l.find(' '));
    EXPECT_TRUE(named.count(name) &&
                l.ends_with("metric names should not contain abbreviated units"))
        << l;
  }
  // Together with the check in the loop this wants exactly one remark per allowed name, barring
  // repeats; a renamed metric or a family missing from the page lowers the count.
  EXPECT_EQ(remarks, 6);
  // -1 means that no child process could be started. Other statuses are accepted, because promtool
  // also exits with an error code for mere naming remarks.
  EXPECT_NE(rc, -1);
}

}  // namespace
}  // namespace sw::prom
