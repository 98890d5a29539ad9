/*
 * Tests the audit log, which appends one JSON line per entry, renames a full file to ".1" and
 * reads both files back, newest entry first. Append writes directly, while Record puts the entry
 * in a bounded queue that the task begun by Start empties and Close finishes. Purge rewrites the
 * files without expired entries. The fixture gives each test its own directory and builds the
 * files' contents byte by byte, so sizes and limits can be hit exactly. The last tests cover the
 * budget that limits how many refusals are recorded and the cap on long text members.
 */
#include "audit/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/net.h"

namespace sw::audit {
namespace {

namespace fs = std::filesystem;

class AuditLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. The log lies in "sub", which
    // nothing has created yet, so a test that appends first also depends on the log making the
    // directory.
    dir_ = fs::temp_directory_path() /
           ("audit_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "audit.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& data) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // n bytes of damaged lines (skipped by readers), each short enough to keep the file readable.
  static std::string filler(int64_t n) {
    std::string out;
    while (static_cast<int64_t>(out.size()) < n) {
      // The last line is cut to what remains, newline included, so the total is exactly n: 2500
      // gives lines of 1000, 1000 and 500 bytes.
      int64_t len = std::min<int64_t>(1000, n - static_cast<int64_t>(out.size()));
      out += std::string(static_cast<size_t>(len - 1), 'x') + "\n";
    }
    return out;
  }
  static Entry entry(Time at, std::string user = "admin") {
    Entry e;
    e.at = at;
    e.ip = "10.0.0.9";
    e.user = std::move(user);
    e.role = "admin";
    e.action = "write";
    e.method = "POST";
    e.path = "/api/streams";
    e.status = 200;
    return e;
  }
  static std::string line(const Entry& e) { return Json(e).dump() + "\n"; }

  fs::path dir_;
  std::string path_;
  Time t0_ = Time::FromUnix(1'760'000'000, 250'000'000);
};

TEST_F(AuditLog, LineEncodingLeavesOutEmptyMembers) {
  Entry e;
  e.at = t0_;
  e.ip = "1.2.3.4";
  e.action = "login_fail";
  e.user = "mallory";
  e.status = 401;
  EXPECT_EQ(Json(e).dump(),
            R"({"at":")" + FormatRFC3339(t0_) +
                R"(","ip":"1.2.3.4","user":"mallory","action":"login_fail","status":401})");
  e.via = "10.0.0.1";
  e.role = "admin";
  e.method = "DELETE";
  e.path = "/api/streams";
  e.target = "udp://:5000";
  e.items = 3;
  // Reading the line back must give an equal entry, which covers the members that the first line
  // left out.
  EXPECT_EQ(Json(e).get<Entry>(), e);
}

TEST_F(AuditLog, RotatesWhenTheLineReachesTheLimit) {
  Log log(path_, Duration(0));
  Entry a = entry(t0_, "a"), b = entry(t0_ + kSecond, "b"), c = entry(t0_ + 2 * kSecond, "c");
  // The entries a, b and c differ in a one-letter user and a whole second, so their lines have the
  // same length.
  const int64_t len = static_cast<int64_t>(line(a).size());
  // One byte short of the limit after the line: no rotation.
  write(path_, filler(kMaxBytes - len - 1));
  // The size becomes (kMaxBytes - len - 1) + len = kMaxBytes - 1.
  log.Append(a);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path_)), kMaxBytes - 1);
  // The next line crosses the limit: written to the file, which then becomes ".1".
  log.Append(b);
  ASSERT_TRUE(fs::exists(path_ + ".1"));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(read(path_ + ".1").ends_with(line(a) + line(b)));
  log.Append(c);
  EXPECT_EQ(read(path_), line(c));
  EXPECT_EQ((fs::status(path_).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  // Exactly at the limit also rotates, replacing the older ".1".
  write(path_, filler(kMaxBytes - len));
  Log again(path_, Duration(0));
  again.Append(a);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(read(path_ + ".1").ends_with("x\n" + line(a)));
  // Both files are read back; the filler line is skipped as damaged.
  again.Append(c);
  std::vector<Entry> got = again.Query(Time(), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].user, "c");
  EXPECT_EQ(got[1].user, "a");
}

TEST_F(AuditLog, FullQueueCountsDropsAndTheTaskDrainsAtTheEnd) {
  auto log = std::make_shared<Log>(path_, Duration(0));
  for (int i = 0; i < 300; ++i) log->Record(entry(Time()));
  // Nothing empties the queue before Start, so it keeps the first 256 of the 300 entries and drops
  // 44.
  EXPECT_EQ(log->Dropped(), 44u);
  Context run = Context::Background();
  log->Start(run);
  // All 256 must be written before the next Record, which would otherwise find the queue full and
  // be dropped too.
  ASSERT_TRUE(testing::WaitUntil([&] { return log->Query(Time(), 5000).size() == 256; }));
  log->Record(entry(t0_, "last"));
  // The run is cancelled right after the entry was queued; Close still has to write it, which
  // makes 256 + 1 = 257.
  run.Cancel();
  log->Close();
  std::vector<Entry> got = log->Query(Time(), 5000);
  ASSERT_EQ(got.size(), 257u);
  // The newest entry comes first, so an entry left with a zero time would be sorted to the back.
  EXPECT_FALSE(got.back().at.IsZero());  // Record stamps unset times
}

TEST_F(AuditLog, QueryWindowLimitAndOrder) {
  Log log(path_, Duration(0));
  // Rotated mid-way, and out of order across the files.
  write(path_ + ".1", line(entry(t0_ + 3 * kSecond, "3")) + line(entry(t0_ + 1 * kSecond, "1")));
  write(path_, line(entry(t0_ + 2 * kSecond, "2")) + "{broken\n\n" +
                   line(entry(t0_ + 4 * kSecond, "4")) + line(entry(t0_ + 4 * kSecond, "4b")));
  auto users = [](const std::vector<Entry>& v) {
    std::string s;
    for (const Entry& e : v) s += e.user + ",";
    return s;
  };
  // Entries are ordered by their time, not by file or position. Of two with the same time the one
  // written later comes first, so 4b precedes 4.
  EXPECT_EQ(users(log.Query(Time(), 0)), "4b,4,3,2,1,");
  // The start of the window is included: the entry at exactly 2 seconds is returned.
  EXPECT_EQ(users(log.Query(t0_ + 2 * kSecond, 0)), "4b,4,3,2,");
  EXPECT_EQ(users(log.Query(Time(), 2)), "4b,4,");
  // Default limit of 500.
  std::string many;
  for (int i = 0; i < 600; ++i) many += line(entry(t0_ + 10 * kSecond));
  write(path_, many);
  // A negative limit is treated like zero and gives the default.
  EXPECT_EQ(log.Query(Time(), -1).size(), 500u);
  // A line over 1 MiB makes that file unreadable; the other still counts.
  write(path_, line(entry(t0_)) + std::string(kMaxLine + 1, 'y') + "\n");
  EXPECT_EQ(users(log.Query(Time(), 0)), "3,1,");
}

TEST_F(AuditLog, PurgeDropsOldEntriesAndLeavesUnreadableFilesAlone) {
  Time now = t0_ + 100 * kHour;
  // The clock stands 100 hours after t0_ and the retention is 24 hours, so entries at t0_ have
  // expired while those an hour or a minute old stay.
  Log log(path_, 24 * kHour, kMaxBytes, kQueue, [&] { return now; });
  write(path_ + ".1", line(entry(t0_, "old1")));
  write(path_, line(entry(t0_, "old2")) + line(entry(now.Add(-kHour), "new")));
  log.Append(entry(now.Add(-kMinute), "appended"));  // the file is open when the purge comes
  log.Purge();
  // No entry of the rotated file survived, so the file itself goes.
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  EXPECT_EQ(read(path_), line(entry(now.Add(-kHour), "new")) + line(entry(now.Add(-kMinute), "appended")));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next entry reopens the rewritten file.
  log.Append(entry(now, "after"));
  // The three are "new", "appended" and "after". An append to the file from before the purge would
  // be lost to the query.
  EXPECT_EQ(log.Query(Time(), 0).size(), 3u);

  std::string huge = line(entry(t0_)) + std::string(kMaxLine + 1, 'z') + "\n";
  write(path_, huge);
  log.Purge();
  // The first entry has expired, but the overlong line makes the file unreadable, and it must stay
  // byte for byte as it was rather than lose what could not be read.
  EXPECT_EQ(read(path_), huge);
}

TEST_F(AuditLog, WithoutRetentionThePurgeChangesNothing) {
  // An entry 10000 hours old and a damaged line: a purge that ran in spite of the zero retention
  // would drop something here.
  std::string content = line(entry(t0_.Add(-10000 * kHour))) + "garbage\n";
  write(path_, content);
  Log log(path_, Duration(0));
  Context run = Context::Background();
  log.Start(run);
  log.Record(entry(t0_, "x"));
  run.Cancel();
  log.Close();
  EXPECT_EQ(read(path_), content + line(entry(t0_, "x")));
}

TEST(RefusalBudget, PerAddressAndPerMinuteThenOneSummary) {
  // At most 12 records a minute in all, and 10 for one address.
  RefusalBudget b(12, 10);
  Time t = Time::FromUnix(1'760'000'000);
  int recorded = 0;
  // The first 10 of the 15 are recorded and 5 are held back by the address limit.
  for (int i = 0; i < 15; ++i) recorded += b.Admit("10.0.0.1", t).record;
  EXPECT_EQ(recorded, 10);
  EXPECT_TRUE(b.Admit("10.0.0.2", t).record);
  EXPECT_TRUE(b.Admit("10.0.0.3", t).record);
  EXPECT_FALSE(b.Admit("10.0.0.4", t).record);  // the minute's budget is spent
  EXPECT_FALSE(b.Due(t + 30 * kSecond));
  std::optional<Entry> s = b.Due(t + kMinute);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->action, "refused");
  EXPECT_EQ(s->ip, "10.0.0.1");
  EXPECT_EQ(s->count, 6);
  EXPECT_EQ(s->addresses, 2);
  // A new minute: recorded again, nothing left to sum up.
  RefusalBudget::Verdict v = b.Admit("10.0.0.1", t + 61 * kSecond);
  EXPECT_TRUE(v.record);
  EXPECT_FALSE(v.summary);
}

TEST(AuditEntry, TextMembersAreCapped) {
  Entry e;
  e.path = "/" + std::string(60000, 'a');
  e.user = std::string(300, 'x') + "\xc3\xb1";
  Entry c = Capped(e);
  // The cap includes the ellipsis, which takes three bytes in UTF-8, so the text kept is shorter
  // than kMaxField by that much.
  EXPECT_EQ(c.path.size(), kMaxField);
  EXPECT_TRUE(c.path.ends_with("\u2026"));
  EXPECT_LE(c.user.size(), kMaxField);
  Entry small;
  small.path = "/api/streams";
  // An entry within the limits comes back unchanged, with no ellipsis added.
  EXPECT_EQ(Capped(small), small);
}

}  // namespace
}  // namespace sw::audit
