// The SQLite store on a real database file: schema and settings, every operation, pruning, crash
// repair, history down-sampling, migrations, bad files, and the writer queue against a database
// held busy by the sqlite3 command-line tool.
#include "event/sqlitestore/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "event/sqlitestore/queue.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sqlite_cli.h"

namespace sw::event::sqlitestore {
namespace {

namespace fs = std::filesystem;

// Runs the SQLite store and its writer queue on a database file in a temporary directory of its
// own. A test writes through the store or the queue, then reads back through the store's queries
// or through the sqlite3 tool, a separate process that sees only what was committed to the file.
// The queue tests make writes wait or fail, by holding a lock from another process or by capping
// the file's size, and check what is kept, dropped and logged. The log writer they install refers
// to local variables, so it is removed before those go away.
const Time t0 = Time::FromUnix(1'800'000'000);

// Output comes back as the tool prints it, so expected values end with a newline.
std::string cli(const std::string& db, const std::string& sql) {
  return testing::SQLiteCLI(db, sql);
}

// Binary mode, so the bytes are compared exactly as they are on disk.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before dir_ is set. TearDown still runs after a skipped SetUp, which is why
    // it tests for an empty path.
    if (!testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
    dir_ = fs::temp_directory_path() /
           fmt::format("sw_store_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs are reused, so a directory left by an interrupted run could have the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "events.db").string();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Reports a failure and returns null, so callers must assert the pointer before using it. Every
  // call opens another Store on the same file.
  std::shared_ptr<Store> open() {
    Result<std::shared_ptr<Store>> s = Store::Open(path_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  // From is RECEIVING whatever the kind, and the category stays empty unless the caller sets it.
  // The name derives from the source, so "nosample" gives "n-nosample".
  static Event ev(const std::string& src, Kind k, Health to, Duration at) {
    Event e;
    e.Kind = k;
    e.SourceID = src;
    e.Name = "n-" + src;
    e.From = Health::Receiving;
    e.To = to;
    e.At = t0 + at;
    return e;
  }
  // The outage flag is false by default even for causes such as DOWN, which lets tests tell what
  // the store derives from the cause.
  static Incident inc(const std::string& src, Health cause, Duration at, bool outage = false) {
    Incident i;
    i.SourceID = src;
    i.Cause = cause;
    i.OpenedAt = t0 + at;
    i.Outage = outage;
    return i;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(StoreTest, SchemaAndSettings) {
  auto s = open();
  ASSERT_TRUE(s);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the owner may read or write the file. The mask removes the file type bits that st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // WAL mode is stored in the file itself, so another process sees it. The queue tests rely on it
  // to read while a writer holds the lock.
  EXPECT_EQ(cli(path_, "PRAGMA journal_mode;"), "wal\n");
  // The name notnull is also an SQL keyword, hence the quotes. The last number of an entry is 1
  // for a NOT NULL column.
  EXPECT_EQ(cli(path_,
                "SELECT group_concat(name || ':' || type || ':' || \\\"notnull\\\", ' ') "
                "FROM pragma_table_info('events');"),
            "id:INTEGER:0 kind:INTEGER:1 source_id:TEXT:1 name:TEXT:1 from_state:INTEGER:1 "
            "to_state:INTEGER:1 detail:TEXT:1 category:TEXT:1 at_ns:INTEGER:1 mbps:REAL:1 "
            "cc_errors:INTEGER:1 lost_estimate:INTEGER:1 synced:INTEGER:1\n");
  EXPECT_EQ(cli(path_, "SELECT group_concat(name, ' ') FROM pragma_table_info('incidents');"),
            "id source_id name cause detail category opened_ns closed_ns outage\n");
  EXPECT_EQ(cli(path_, "SELECT group_concat(name, ' ') FROM pragma_table_info('samples');"),
            "source_id at_ns health mbps cc_errors aux\n");
  // The 1 marks a partial index, which covers only the rows matching its condition: the ones for
  // undelivered events and open incidents.
  EXPECT_EQ(cli(path_,
                "SELECT group_concat(name || ':' || partial, ' ') FROM "
                "(SELECT il.name, il.partial FROM sqlite_master m, "
                "pragma_index_list(m.name) il WHERE m.type = 'table' ORDER BY il.name);"),
            "idx_events_source_at:0 idx_events_unsynced:1 idx_incidents_open:1 "
            "idx_incidents_source:0 idx_samples_source_at:0\n");
  // SQLite keeps the CREATE statement as it was written, so this searches the schema's own text.
  EXPECT_NE(cli(path_, "SELECT sql FROM sqlite_master WHERE name = 'samples';").find("-history"),
            std::string::npos);
  // With AUTOINCREMENT the ID of a deleted row is not given out again, so pruning cannot make an
  // old ID point to a new event.
  EXPECT_EQ(
      cli(path_, "SELECT sql FROM sqlite_master WHERE name = 'events';").find("AUTOINCREMENT") !=
          std::string::npos,
      true);
}

// The tables made here lack the category column, and incidents lacks outage as well. Opening must
// add them without losing the rows already there.
TEST_F(StoreTest, MigratesADatabaseWithoutTheLaterColumns) {
  cli(path_,
      "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL, "
      "source_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', from_state INTEGER NOT NULL, "
      "to_state INTEGER NOT NULL, detail TEXT NOT NULL DEFAULT '', at_ns INTEGER NOT NULL, "
      "mbps REAL NOT NULL DEFAULT 0, cc_errors INTEGER NOT NULL DEFAULT 0, lost_estimate "
      "INTEGER NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE incidents (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id TEXT NOT NULL, "
      "name TEXT NOT NULL DEFAULT '', cause INTEGER NOT NULL, detail TEXT NOT NULL DEFAULT '', "
      "opened_ns INTEGER NOT NULL, closed_ns INTEGER);"
      "INSERT INTO events (kind, source_id, from_state, to_state, at_ns) "
      "VALUES (0, 'old', 2, 5, 1);"
      "INSERT INTO incidents (source_id, cause, opened_ns) VALUES ('old', 5, 1);");
  for (int round = 0; round < 2; round++) {  // a second open is harmless
    auto s = open();
    ASSERT_TRUE(s);
    Result<std::vector<Incident>> incs = s->Incidents("", Time::FromUnixNano(0), 0);
    ASSERT_TRUE(incs);
    ASSERT_EQ(incs->size(), 1u);
    EXPECT_EQ((*incs)[0].Category, "");
    EXPECT_TRUE((*incs)[0].Outage);  // DOWN, stored without the flag
    // One event is added per round, so after two rounds the categories read ",crc,crc": the old
    // row's empty one, then two new ones.
    Event e = ev("old", Kind::Transition, Health::Degraded, 1s);
    e.Category = "crc";
    ASSERT_TRUE(s->RecordEvent(e));
  }
  EXPECT_EQ(cli(path_, "SELECT group_concat(category, ',') FROM events;"), ",crc,crc\n");
  // The file still says 0 although Incidents returned true above: the flag is derived from the
  // cause when read, and the migration does not rewrite old rows.
  EXPECT_EQ(cli(path_, "SELECT outage FROM incidents;"), "0\n");
}

TEST_F(StoreTest, BadFilesAreRefusedAndLeftAlone) {
  const std::string junk = "esto no es una base de datos, pero es del usuario\n";
  { std::ofstream(path_) << junk; }
  Result<std::shared_ptr<Store>> s = Store::Open(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "event: abrir " + path_ + ": file is not a database");
  // Refusing the file is not enough: its content must be the same byte for byte, since a wrong
  // path may name something the user needs.
  EXPECT_EQ(readFile(path_), junk);

  // The parent directory does not exist, and Open reports that instead of creating it.
  Result<std::shared_ptr<Store>> missing = Store::Open((dir_ / "no" / "such.db").string());
  ASSERT_FALSE(missing);
  // rfind with position 0 is a prefix test, which leaves the system's own error text at the end
  // free.
  EXPECT_EQ(missing.error().Message().rfind(
                "event: crear " + (dir_ / "no/such.db").string() + ": open ", 0),
            0u)
      << missing.error().Message();
}

TEST_F(StoreTest, EventsIncidentsAndCounts) {
  auto s = open();
  ASSERT_TRUE(s);
  Event e = ev("a", Kind::Transition, Health::Degraded, 0s);
  e.Detail = "cc";
  e.Category = "packet_loss";
  e.Metrics = {3.25, 12, 40};
  Result<int64_t> id1 = s->RecordEvent(e);
  Result<int64_t> id2 = s->RecordEvent(ev("b", Kind::Start, Health::Receiving, 1s));
  ASSERT_TRUE(id1 && id2);
  // IDs rise in the order of writing, which the order among events of the same instant depends on.
  EXPECT_LT(*id1, *id2);

  // A limit of 0 means no limit.
  Result<std::vector<Event>> un = s->Unsynced(0);
  ASSERT_TRUE(un);
  ASSERT_EQ(un->size(), 2u);
  const Event& r = (*un)[0];
  EXPECT_EQ(r.ID, *id1);
  EXPECT_EQ(r.KindName(), "transition");
  EXPECT_EQ(r.SourceID, "a");
  EXPECT_EQ(r.FromName(), "RECEIVING");
  EXPECT_EQ(r.ToName(), "DEGRADED");
  EXPECT_EQ(r.Detail, "cc");
  EXPECT_EQ(r.Category, "packet_loss");
  EXPECT_EQ(r.At, t0);
  EXPECT_EQ(r.Metrics, (Metrics{3.25, 12, 40}));
  ASSERT_TRUE(s->Unsynced(1));
  EXPECT_EQ(s->Unsynced(1)->size(), 1u);
  // An empty list is accepted and marks nothing: after the next call only the first event has left
  // the undelivered ones.
  ASSERT_TRUE(s->MarkSynced({}));
  ASSERT_TRUE(s->MarkSynced({*id1}));
  EXPECT_EQ(s->Unsynced(0)->size(), 1u);
  EXPECT_EQ((*s->Unsynced(0))[0].ID, *id2);

  // One open incident per source.
  Result<int64_t> i1 = s->OpenIncident(inc("a", Health::Degraded, 0s));
  // While one is open, a second request returns the existing ID. The first cause stays too: this
  // incident is still listed as DEGRADED at the end.
  Result<int64_t> again = s->OpenIncident(inc("a", Health::Stalled, 1s));
  ASSERT_TRUE(i1 && again);
  EXPECT_EQ(*i1, *again);
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM incidents WHERE closed_ns IS NULL;"), "1\n");
  EXPECT_EQ(*s->OpenIncidentCount(""), 0);  // DEGRADED, not yet off air
  ASSERT_TRUE(s->MarkOutage("a"));
  EXPECT_EQ(*s->OpenIncidentCount("a"), 1);
  // Opened without the outage flag, yet it counts at once, because the cause DOWN is an outage by
  // itself.
  ASSERT_TRUE(s->OpenIncident(inc("b", Health::Down, 5s)));
  EXPECT_EQ(*s->OpenIncidentCount(""), 2);
  EXPECT_EQ(*s->OpenIncidentCount("b"), 1);
  ASSERT_TRUE(s->CloseIncident("a", t0 + 10s));
  EXPECT_EQ(*s->OpenIncidentCount(""), 1);
  // Counts by opening time, closed or not, with the bound included: a opened at 0 s and b at 5 s,
  // so from +1 s only b is left.
  EXPECT_EQ(*s->IncidentCount("", t0), 2);
  EXPECT_EQ(*s->IncidentCount("", t0 + 1s), 1);
  EXPECT_EQ(*s->IncidentCount("a", t0 + 1s), 0);

  // A new incident for a after its first closed.
  ASSERT_TRUE(s->OpenIncident(inc("a", Health::Stalled, 20s, true)));
  Result<std::vector<Incident>> all = s->Incidents("", t0, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].OpenedAt, t0 + 20s);  // newest first
  EXPECT_EQ((*all)[2].CauseName(), "DEGRADED");
  ASSERT_TRUE((*all)[2].ClosedAt);
  EXPECT_EQ(*(*all)[2].ClosedAt, t0 + 10s);
  EXPECT_TRUE((*all)[2].Outage);
  EXPECT_FALSE((*all)[0].ClosedAt);
  // Since a later instant: only those opened since, or still open.
  Result<std::vector<Incident>> later = s->Incidents("", t0 + 30s, 0);
  ASSERT_TRUE(later);
  // The incidents opened at +5 s and +20 s are both before the bound but still open. The one
  // closed at +10 s is left out.
  EXPECT_EQ(later->size(), 2u);
  EXPECT_EQ(s->Incidents("a", t0, 1)->size(), 1u);
}

// The cutoff lies after everything recorded, so age alone would remove it all. What remains is
// there because of one of the exceptions.
TEST_F(StoreTest, PruneKeepsOpenIncidentsUndeliveredAndNewestEvents) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; i++)
    ids.push_back(*s->RecordEvent(ev("a", Kind::Transition, Health::Receiving, i * 1s)));
  ids.push_back(*s->RecordEvent(ev("b", Kind::Start, Health::Receiving, 0s)));
  int64_t undelivered = *s->RecordEvent(ev("b", Kind::Transition, Health::Stalled, 1s));
  ids.push_back(*s->RecordEvent(ev("b", Kind::Transition, Health::Receiving, 2s)));
  // Marks everything but the undelivered event. Of these, ids[2] and ids[4] survive the pruning as
  // the newest of a and b, while ids[3], b's start, goes.
  ASSERT_TRUE(s->MarkSynced(ids));
  ASSERT_TRUE(s->OpenIncident(inc("a", Health::Stalled, 0s)));
  ASSERT_TRUE(s->CloseIncident("a", t0 + 1s));
  ASSERT_TRUE(s->OpenIncident(inc("b", Health::Stalled, 0s)));

  ASSERT_TRUE(s->PruneEvents(t0 + 1h));
  EXPECT_EQ(cli(path_, "SELECT group_concat(source_id || ':' || id, ' ') FROM events;"),
            fmt::format("a:{} b:{} b:{}\n", ids[2], undelivered, ids[4]));
  // Both incidents opened at the same time. Only the closed one goes, since an open one still has
  // to be closed later.
  EXPECT_EQ(cli(path_, "SELECT group_concat(source_id, ' ') FROM incidents;"), "b\n");
}

// Without a hub nothing waits for delivery: the retention removes undelivered events too, still
// keeping the newest event of each stream.
TEST_F(StoreTest, PruneWithoutHubCoversUndeliveredEvents) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; i++)
    ids.push_back(*s->RecordEvent(ev("a", Kind::Transition, Health::Receiving, i * 1s)));
  // Later than the cutoff and also the newest of its stream, so the three older events of a have
  // nothing to keep them.
  int64_t late = *s->RecordEvent(ev("a", Kind::Transition, Health::Stalled, 2h));
  ids.push_back(*s->RecordEvent(ev("b", Kind::Start, Health::Receiving, 0s)));
  // With false, being undelivered no longer protects an event. The only event of b is just as old
  // and undelivered, but stays as its newest.
  ASSERT_TRUE(s->PruneEvents(t0 + 1h, false));
  EXPECT_EQ(cli(path_, "SELECT group_concat(source_id || ':' || id, ' ') FROM events;"),
            fmt::format("a:{} b:{}\n", late, ids[3]));
}

// A stream whose last event is neither a stop nor a removal was cut off. It gets a stop dated at
// the last sign of life, and its open incident is closed.
TEST_F(StoreTest, RepairCrash) {
  auto s = open();
  ASSERT_TRUE(s);
  const Time ten = t0;
  // "live": last event a transition at 10:00:00, last sample 10:04:30, an open incident.
  ASSERT_TRUE(s->RecordEvent(ev("live", Kind::Start, Health::Receiving, -5min)));
  Event last = ev("live", Kind::Transition, Health::Stalled, 0s);
  last.Name = "Canal 1";
  ASSERT_TRUE(s->RecordEvent(last));
  ASSERT_TRUE(s->OpenIncident(inc("live", Health::Stalled, 0s)));
  // Later than the last event, so this sample gives the time of the rebuilt stop, 4 min 30 s in.
  ASSERT_TRUE(s->RecordSample(Sample{"live", ten + 4min + 30s, Health::Stalled, 0, 0, 0}));
  // "nosample": no samples, and an incident opened after its last event.
  ASSERT_TRUE(s->RecordEvent(ev("nosample", Kind::Start, Health::Down, 0s)));
  // Opened 2 s after the stream's last event. Closing it at the stop's time would end it before it
  // began, so its close is expected at its own opening.
  ASSERT_TRUE(s->OpenIncident(inc("nosample", Health::Down, 2s)));
  // Ended properly.
  ASSERT_TRUE(s->RecordEvent(ev("stopped", Kind::Start, Health::Receiving, 0s)));
  ASSERT_TRUE(s->RecordEvent(ev("stopped", Kind::Stop, Health::Receiving, 1s)));
  ASSERT_TRUE(s->RecordEvent(ev("removed", Kind::Remove, Health::Receiving, 1s)));

  Result<int> n = s->RepairCrash();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  // Six events were recorded above, so IDs past 6 are the rebuilt ones. They repeat the last name
  // and state and are not yet delivered. Without samples, the time is the last event plus 1 ns,
  // which places the stop after it.
  EXPECT_EQ(cli(path_,
                "SELECT source_id, name, kind, from_state, to_state, detail, category, "
                "at_ns, synced FROM events WHERE id > 6 ORDER BY id;"),
            fmt::format("live|Canal 1|2|3|3|corte no ordenado de la sonda (marcador reconstruido "
                        "al arrancar)||{}|0\n"
                        "nosample|n-nosample|2|5|5|corte no ordenado de la sonda (marcador "
                        "reconstruido al arrancar)||{}|0\n",
                        (ten + 4min + 30s).UnixNano(), t0.UnixNano() + 1));
  EXPECT_EQ(
      cli(path_, "SELECT source_id, closed_ns FROM incidents ORDER BY id;"),
      fmt::format("live|{}\nnosample|{}\n", (ten + 4min + 30s).UnixNano(), (t0 + 2s).UnixNano()));
  // A second run must find nothing to do, or each start of the program would add more stops.
  Result<int> again = s->RepairCrash();  // everything ends with a stop now
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(StoreTest, HistoryDownSampling) {
  auto s = open();
  ASSERT_TRUE(s);
  // 10 rows: at i s, mbps i, cc 10 i, aux 2 i, health alternating.
  for (int i = 0; i < 10; i++) {
    // The extra 999999 ns must vanish when times are cut down to milliseconds, not round up to the
    // next one. Odd rows are DEGRADED and even rows RECEIVING.
    ASSERT_TRUE(s->RecordSample(Sample{"a", t0 + i * 1s + 999999ns, Health::FromInt(i % 2 ? 4 : 2),
                                       double(i), uint64_t(10 * i), 2.0 * i}));
  }
  ASSERT_TRUE(s->RecordSample(Sample{"b", t0, Health::Receiving, 1, 1, 1}));
  // max 4: step 2.5, buckets [0,2) [2,5) [5,7) [7,10).
  Result<event::History> h = s->History("a", t0, t0 + 1h, 4);
  ASSERT_TRUE(h);
  const int64_t ms0 = t0.UnixMilli();
  // A point takes the time and the CC count of its bucket's last row, and the mean of the rates.
  // Bucket [2,5) gives 4 s, CC 40, Mbps (2 + 3 + 4) / 3 = 3 and Aux (4 + 6 + 8) / 3 = 6.
  EXPECT_EQ(h->T, (std::vector<int64_t>{ms0 + 1000, ms0 + 4000, ms0 + 6000, ms0 + 9000}));
  EXPECT_EQ(h->Mbps, (std::vector<float>{0.5f, 3.0f, 5.5f, 8.0f}));
  EXPECT_EQ(h->CC, (std::vector<uint64_t>{10, 40, 60, 90}));
  EXPECT_EQ(h->Aux, (std::vector<float>{1.0f, 6.0f, 11.0f, 16.0f}));
  // Each point shows the worst state of its bucket: every bucket holds a DEGRADED row.
  EXPECT_EQ(h->H, (std::vector<uint8_t>{4, 4, 4, 4}));

  // Bounds are inclusive; no reduction when max is 0 or not exceeded.
  Result<event::History> all = s->History("a", t0 + 2s + 999999ns, t0 + 4s + 999999ns, 0);
  ASSERT_TRUE(all);
  // Rows 2 and 4 lie exactly on the bounds and are both included.
  EXPECT_EQ(all->T.size(), 3u);
  EXPECT_EQ(all->Mbps, (std::vector<float>{2, 3, 4}));
  // Ten rows with a maximum of 10 come back as they are. Reduction starts only above the maximum.
  EXPECT_EQ(s->History("a", t0, t0 + 1h, 10)->T.size(), 10u);
  Result<event::History> none = s->History("zzz", t0, t0 + 1h, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->T.empty());
  // With no rows the arrays are present and empty, not null, so a reader can loop over them
  // without a check.
  EXPECT_EQ(Json(*none).dump(), R"({"t":[],"mbps":[],"cc":[],"aux":[],"h":[]})");

  // Brings the rows of a to 10 + 990 = 1000, so that 300 tests a step that is not a whole number
  // and 2000 a maximum beyond the count.
  for (int i = 0; i < 990; i++) {
    ASSERT_TRUE(s->RecordSample(Sample{"a", t0 + 1h + i * 1s, Health::Receiving, 1, 0, 0}));
  }
  EXPECT_EQ(s->History("a", t0, t0 + 2h, 300)->T.size(), 300u);
  EXPECT_EQ(s->History("a", t0, t0 + 2h, 2000)->T.size(), 1000u);

  // Removes rows 0 to 4 of a and the single row of b, 6 of 1001. Row 5 lies just after the bound
  // and stays.
  ASSERT_TRUE(s->PruneSamples(t0 + 5s));
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM samples;"), "995\n");
}

TEST_F(StoreTest, UptimeStartsFromTheNewestHealthEventAtOrBeforeTheWindow) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RecordEvent(ev("a", Kind::Start, Health::Down, -20min)));
  // Two events at the same instant before the window: the later ID wins.
  ASSERT_TRUE(s->RecordEvent(ev("a", Kind::Transition, Health::Stalled, -10min)));
  ASSERT_TRUE(s->RecordEvent(ev("a", Kind::Transition, Health::Receiving, -10min)));
  ASSERT_TRUE(s->RecordEvent(ev("a", Kind::Transition, Health::Degraded, 30min)));
  ASSERT_TRUE(s->RecordEvent(ev("a", Kind::Transition, Health::Receiving, 40min)));
  // Beyond the window's end, so it must not shorten the last RECEIVING stretch.
  ASSERT_TRUE(s->RecordEvent(ev("a", Kind::Transition, Health::Down, 2h)));  // after the window
  // Another stream's outage, right at the window's start, must not reach the figures of a.
  ASSERT_TRUE(s->RecordEvent(ev("b", Kind::Transition, Health::Down, 0s)));
  // c receives all along; a silence and a cue came after its last health event, before the
  // window: they say nothing about its health.
  ASSERT_TRUE(s->RecordEvent(ev("c", Kind::Start, Health::Receiving, -3h)));
  ASSERT_TRUE(s->RecordEvent(ev("c", Kind::AudioSilence, Health::Receiving, -2h)));
  ASSERT_TRUE(s->RecordEvent(ev("c", Kind::AudioSilenceEnd, Health::Receiving, -90min)));
  ASSERT_TRUE(s->RecordEvent(ev("c", Kind::SCTE35, Health::Receiving, -1min)));
  ASSERT_TRUE(s->RecordEvent(ev("c", Kind::SCTE35, Health::Receiving, 10min)));
  struct Case {
    std::string source;
    double monitored, receiving, degraded, ratio;
  };
  // For a the hour starts in RECEIVING, set by the second event at -10 min, and is DEGRADED from
  // 30 to 40 min: 3000 s and 600 s. Degraded time is available, so the ratio is 1.
  const Case cases[] = {
      {"a", 3600, 3000, 600, 1},
      {"c", 3600, 3600, 0, 1},
  };
  for (const Case& c : cases) {
    Result<UptimeStat> u = s->Uptime(c.source, t0, t0 + 1h);
    ASSERT_TRUE(u) << c.source;
    EXPECT_DOUBLE_EQ(u->Monitored, c.monitored) << c.source;
    EXPECT_DOUBLE_EQ(u->Receiving, c.receiving) << c.source;
    EXPECT_DOUBLE_EQ(u->Degraded, c.degraded) << c.source;
    EXPECT_DOUBLE_EQ(u->Ratio, c.ratio) << c.source;
  }
}

// Holds BEGIN EXCLUSIVE on db through the sqlite3 tool for the given time.
std::unique_ptr<testing::Process> holdExclusive(const std::string& db, int seconds) {
  // The tool reads its commands from a pipe. While the subshell sleeps, the pipe stays open and
  // the transaction with it, and the COMMIT sent afterwards ends the lock.
  auto p = std::make_unique<testing::Process>(std::vector<std::string>{
      "sh", "-c",
      fmt::format("(echo 'BEGIN EXCLUSIVE;'; echo 'INSERT INTO samples (source_id, at_ns) "
                  "VALUES (\"lock\", 0);'; echo '.print locked'; sleep {}; echo 'COMMIT;') | "
                  "sqlite3 -batch '{}'",
                  seconds, db)});
  // The word is printed after the INSERT, so once it appears the lock is really held. That row is
  // committed in the end and adds one to later counts of samples.
  EXPECT_TRUE(p->WaitForOutput("locked", 30s)) << p->Stderr();
  return p;
}

TEST_F(StoreTest, QueueWritesWaitOutABusyDatabaseWithoutHoldingTheCaller) {
  auto s = open();
  ASSERT_TRUE(s);
  auto q = std::make_shared<Queue>(s);
  auto lock = holdExclusive(path_, 3);
  // Far more calls than could be made one by one within the lock's time if each had to wait for
  // the database.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(q->RecordEvent(
        ev("s" + std::to_string(i % 4), Kind::Transition, Health::FromInt(i % 6), i * 1ms)));
  }
  ASSERT_TRUE(q->OpenIncident(inc("s0", Health::Stalled, 0s)));
  ASSERT_TRUE(q->CloseIncident("s0", t0 + 1s));
  ASSERT_TRUE(q->RecordSample(Sample{"s0", t0, Health::Receiving, 1, 0, 0}));
  // Every call returned while the lock is still held, and nothing is written yet.
  EXPECT_EQ(lock->Wait(0s), -1);
  // In WAL mode readers are not blocked by a writer, so these two queries answer at once and see
  // the state before the queued writes.
  EXPECT_EQ(*s->IncidentCount("", Time::FromUnixNano(0)), 0);
  EXPECT_TRUE(s->Unsynced(0)->empty());

  q->Flush();  // the lock goes away after 3 s; the busy wait outlasts it
  EXPECT_EQ(lock->Wait(30s), 0);
  Result<std::vector<Event>> evs = s->Unsynced(0);
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ((*evs)[i].At, t0 + i * 1ms);  // in order
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM incidents WHERE closed_ns IS NOT NULL;"), "1\n");
  // The sample from the queue and the row inserted by the process that held the lock.
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM samples;"), "2\n");
  q->Close();
  EXPECT_EQ(q->DroppedEvents(), 0u);
  // After Close nothing would write the event any more, so the call must fail rather than accept
  // it.
  EXPECT_FALSE(q->RecordEvent(ev("late", Kind::Stop, Health::Receiving, 0s)));
}

TEST_F(StoreTest, QueueOverflowIsCountedAndWarnedOnce) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<std::string> warnings;
  std::mutex mu;
  // Lines may be logged from a thread other than the test's, hence the mutex around the list.
  SetLogWriter([&](std::string_view l) {
    std::lock_guard g(mu);
    warnings.emplace_back(l);
  });
  Queue::Options o;
  // Small bounds let ten events overflow the queue while the lock keeps the writer waiting.
  o.Capacity = 2;
  o.Batch = 1;
  auto q = std::make_shared<Queue>(s, o);
  auto lock = holdExclusive(path_, 2);
  int accepted = 0;
  for (int i = 0; i < 10; i++) {
    if (q->RecordEvent(ev("a", Kind::Transition, Health::Receiving, i * 1s))) accepted++;
  }
  // Close writes out what was accepted and logs the total dropped, so both are complete when it
  // returns.
  q->Close();
  // The lambda refers to warnings and mu, which end with the test. Left installed, a later log
  // line would use them after that.
  SetLogWriter(nullptr);
  // The writer holds at most one batch and the queue two more; the rest are dropped.
  EXPECT_LE(accepted, 3);
  EXPECT_EQ(q->DroppedEvents(), uint64_t(10 - accepted));
  // Reads only the first digit, which is enough because at most three events were accepted.
  EXPECT_EQ(*cli(path_, "SELECT count(*) FROM events;").c_str() - '0', accepted);
  // One warning when the queue first fills and one with the total, however many events were
  // dropped.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("aviso: historial: la cola de escritura está llena"),
            std::string::npos);
  EXPECT_NE(warnings[1].find(fmt::format("se descartaron {} evento(s)", 10 - accepted)),
            std::string::npos);
}

// Fills the file with a table of its own and returns its size: opened with that as its maximum,
// the store has no room for anything new.
int64_t fillWithPadding(const std::string& db) {
  // 64 rows of 3000 random bytes take up pages that can be freed later. The checkpoint moves them
  // from the WAL into the main file, so the size counts them.
  cli(db,
      "CREATE TABLE pad (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 64) INSERT INTO pad SELECT randomblob(3000) FROM n; PRAGMA wal_checkpoint;");
  return std::stoll(cli(db,
                        "SELECT page_count * page_size FROM pragma_page_count, "
                        "pragma_page_size;"));
}

TEST_F(StoreTest, QueueKeepsWhatAFullDatabaseRefusesAndSaysSo) {
  // The store is a temporary, released at the end of this statement. It only creates the tables
  // before the padding goes in.
  ASSERT_TRUE(open());  // the schema
  const int64_t size = fillWithPadding(path_);
  // The present size is the maximum, so any write that needs a new page is refused as if the disk
  // were full.
  Result<std::shared_ptr<Store>> full = Store::Open(path_, Store::Options{size});
  ASSERT_TRUE(full) << full.error().Message();
  std::shared_ptr<Store> s = *full;
  std::vector<std::string> warnings;
  std::mutex mu;
  SetLogWriter([&](std::string_view l) {
    std::lock_guard g(mu);
    warnings.emplace_back(l);
  });
  // Counts matching lines, so that a test can require a message exactly once and not merely that
  // it was logged.
  auto said = [&](const std::string& text) {
    std::lock_guard g(mu);
    return std::count_if(warnings.begin(), warnings.end(),
                         [&](const std::string& w) { return w.find(text) != std::string::npos; });
  };
  Queue::Options o;
  o.Capacity = 500;
  o.RetryEvery = 100ms;
  auto q = std::make_shared<Queue>(s, o);
  for (int i = 0; i < 400; i++) {
    Event e = ev("a", Kind::Transition, Health::FromInt(i % 6), i * 1ms);
    if (i == 0) e.Detail = std::string(5000, 'x');  // needs pages of its own: refused at once
    ASSERT_TRUE(q->RecordEvent(e));
  }
  ASSERT_TRUE(q->OpenIncident(inc("a", Health::Stalled, 0s)));
  ASSERT_TRUE(q->CloseIncident("a", t0 + 1s));
  // Waiting for three failures lets the checks below show that retries do not repeat the warning.
  ASSERT_TRUE(testing::WaitUntil([&] { return q->Status().WriteFailures >= 3; }, 60 * kSecond));
  Queue::State st = q->Status();
  EXPECT_TRUE(st.Failing);
  // 400 events, the opening and the closing: a refused batch goes back to the queue whole, so none
  // are missing.
  EXPECT_EQ(st.Queued, 402u);
  EXPECT_EQ(st.LostEvents, 0u);
  EXPECT_NE(st.Error.find("full"), std::string::npos) << st.Error;
  EXPECT_EQ(
      said("aviso: historial: no se puede escribir en " + path_ + ": database or disk is full; "),
      1);
  EXPECT_EQ(said(" escritura(s) quedan en cola (hasta 500) y se reintenta cada 100ms"), 1);
  // Beyond the queue's bound writes are lost, counted and said once.
  for (int i = 0; i < 200; i++) {
    (void)q->RecordSample(Sample{"a", t0 + i * 1s, Health::Receiving, 1, 0, 0});
  }
  // The queue had room for 500 - 402 = 98 samples, so 200 - 98 = 102 are lost. The 98 kept turn up
  // in the file at the end.
  EXPECT_EQ(q->Status().LostSamples, 102u);
  EXPECT_EQ(said("la cola de escritura está llena (500 escrituras"), 1);
  // Nothing of a refused batch is in the file, read back without touching it.
  EXPECT_EQ(cli("file:" + path_ + "?mode=ro", "SELECT count(*) FROM events;"), "0\n");

  // Room again: everything queued goes in, in order, and the recovery is said.
  cli(path_, "PRAGMA busy_timeout = 10000; DELETE FROM pad;");
  q->Flush();
  // The failing state may be cleared a moment after the data is written, so it is waited for
  // rather than checked at once.
  ASSERT_TRUE(testing::WaitUntil([&] { return !q->Status().Failing; }, 60 * kSecond));
  Result<std::vector<Event>> evs = s->Unsynced(0);
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 400u);
  for (int i = 0; i < 400; i++) EXPECT_EQ((*evs)[i].At, t0 + i * 1ms);
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM incidents WHERE closed_ns IS NOT NULL;"), "1\n");
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM samples;"), "98\n");
  // The recovery message gives the losses by kind: no event was lost, only the samples beyond the
  // bound.
  EXPECT_EQ(said("0 evento(s) y 102 muestra(s) perdidos"), 1);
  EXPECT_EQ(said("historial: la escritura en " + path_ + " se reanudó tras"), 1);
  q->Close();
  SetLogWriter(nullptr);
}

TEST_F(StoreTest, QueueSaysALockHeldTooLongAndWhenItCatchesUp) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<std::string> warnings;
  std::mutex mu;
  SetLogWriter([&](std::string_view l) {
    std::lock_guard g(mu);
    warnings.emplace_back(l);
  });
  Queue::Options o;
  // Well below the 8 s of the lock, so the warning has to come while the write is still waiting.
  o.BusyWarnAfter = 1s;
  auto q = std::make_shared<Queue>(s, o);
  {
    auto lock = holdExclusive(path_, 8);
    ASSERT_TRUE(q->RecordEvent(ev("a", Kind::Transition, Health::Stalled, 0s)));
    // Returns only when the event is written, which cannot happen before the other process lets
    // go.
    q->Flush();
    EXPECT_EQ(lock->Wait(30s), 0);
  }
  q->Close();
  SetLogWriter(nullptr);
  // One line when the wait passes the limit and one when it ends, with none repeated in between.
  ASSERT_EQ(warnings.size(), 2u) << fmt::format("{}", fmt::join(warnings, ""));
  EXPECT_NE(warnings[0].find("aviso: historial: la base " + path_ +
                             " está bloqueada por otro proceso hace "),
            std::string::npos);
  EXPECT_NE(warnings[0].find("1 escritura(s) esperan en cola"), std::string::npos);
  EXPECT_NE(warnings[1].find("aviso: historial: la base " + path_ + " se liberó tras "),
            std::string::npos);
  // A long lock delays writes but loses none: the single event stayed in the queue and is in the
  // file below.
  EXPECT_NE(warnings[1].find("(0 evento(s) y 0 muestra(s) perdidos)"), std::string::npos);
  EXPECT_EQ(*cli(path_, "SELECT count(*) FROM events;").c_str(), '1');
}

}  // namespace
}  // namespace sw::event::sqlitestore
