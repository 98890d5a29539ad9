/*
 * Runs real child processes through Find, Process::Start and Run, and checks what callers see: the
 * exit status, the collected output and the errors. ReadLines is fed through a plain pipe instead,
 * with a thread writing while the test reads. The tests also look at what a child inherits and at
 * what is left behind once it ends, using the /proc helpers to count children and descriptors.
 */
#include "mediatool/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "mediatool/children.h"

namespace sw::mediatool {
namespace {

TEST(FindTest, ResolvesNamesAndPaths) {
  std::string plain = ::testing::TempDir() + "/find-plain-file";
  std::ofstream(plain) << "x";
  chmod(plain.c_str(), 0644);
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"sh", true},       // on the search path
      {"/bin/sh", true},  // a path is taken as it is
      {"/tmp", false},    // a directory is not a program
      {plain, false},     // no execute bit
      {"no-such-tool-here", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string got = Find(c.name);
    EXPECT_EQ(!got.empty(), c.found) << c.name << " -> " << got;
    if (c.found) {
      EXPECT_EQ(access(got.c_str(), X_OK), 0) << got;
    }
  }
}

TEST(ProcessTest, CancellingTheContextKillsTheProcess) {
  Context ctx = Context::Background();
  auto p = Process::Start(ctx, Command{"/bin/sleep", {"60"}});
  ASSERT_TRUE(p) << p.error().Message();
  ctx.Cancel();
  // SIGKILL is 9, so the status is 137. A sleep that ran its full 60 s would give 0, which tells
  // the two endings apart.
  EXPECT_EQ((*p)->Wait(), 128 + SIGKILL);
  EXPECT_EQ((*p)->Wait(), 128 + SIGKILL);  // waited once, answered again
}

TEST(ProcessTest, StartFailuresAreTold) {
  // A program that cannot be executed has to fail in Start itself, not show up later as an exit
  // status from Wait.
  auto p = Process::Start(Context::Background(), Command{"/no/such/tool", {}});
  ASSERT_FALSE(p);
  EXPECT_TRUE(IsSpawnError(p.error()));
  EXPECT_NE(p.error().Message().find("No such file"), std::string::npos) << p.error().Message();
}

// The child must not inherit the agent's descriptors, its blocked signals or its ignored
// SIGPIPE.
TEST(ProcessTest, ChildStartsClean) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec on purpose
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Blocked signals and ignored dispositions both survive exec, so the child would show them
  // unless starting it resets them.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {
  }, prev{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &prev);
  auto r = mediatool::Run(Context::Background(),
                          Command{"/bin/sh",
                                  {"-c",
                                   "ls /proc/self/fd | wc -l; grep -E '^Sig(Blk|Ign)' "
                                   "/proc/self/status"}},
                          {}, 10 * kSecond, 1 << 16);
  // The state of the test process is put back before the first assertion on the result, because a
  // failing ASSERT returns at once and would leave later tests with SIGPIPE ignored and SIGTERM
  // blocked.
  sigaction(SIGPIPE, &prev, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the directory ls reads.
  EXPECT_EQ(r->Stdout.substr(0, 2), "4\n") << r->Stdout;
  EXPECT_NE(r->Stdout.find("SigBlk:\t0000000000000000"), std::string::npos) << r->Stdout;
  size_t ig = r->Stdout.find("SigIgn:\t");
  ASSERT_NE(ig, std::string::npos);
  // Skips the 8 characters of the label and reads 16 hex digits. Signal n is bit n-1, so SIGPIPE
  // (13) is 0x1000. Other ignored signals are tolerated.
  uint64_t ignored = std::stoull(r->Stdout.substr(ig + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->Stdout;
}

TEST(ReadLinesTest, SplitsLinesAndStopsAtAnOverlongOne) {
  struct Case {
    std::string input;
    size_t max;
    std::vector<std::string> lines;
    bool complete;
  } cases[] = {
      {"a\nbb\r\n\nccc", 8, {"a", "bb", "", "ccc"}, true},
      {std::string(20000, 'x') + "\nnext\n", 30000, {std::string(20000, 'x'), "next"}, true},
      {"short\n" + std::string(100, 'y') + "\nafter\n", 50, {"short"}, false},
      {"short\n" + std::string(100, 'y'), 50, {"short"}, false},  // no end of line either
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writes from a second thread so that a full pipe cannot block the test before it starts
    // reading.
    std::thread w([&] {
      ASSERT_TRUE(
          WriteAll(fds[1], {reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()}));
      // Closing the write end is what ends the input: the unterminated "ccc" of the first case can
      // only be delivered then.
      close(fds[1]);
    });
    std::vector<std::string> got;
    bool complete = ReadLines(fds[0], c.max, [&](std::string_view l) { got.emplace_back(l); });
    close(fds[0]);  // a writer still blocked gets EPIPE
    w.join();
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(complete, c.complete);
  }
}

TEST(RunTest, FeedsInputCollectsOutputAndKeepsOnlyTheTailOfErrors) {
  std::string in(1 << 20, 'z');  // more than a pipe holds: input and output must interleave
  // The output limit is 2 MiB, twice the input, so cat's echo fits whole. The 100000 bytes of
  // errors exceed the usual 64 KiB pipe, so they must be drained too or the shell never reaches
  // exit 3.
  auto r = mediatool::Run(
      Context::Background(),
      Command{"/bin/sh", {"-c", "cat; head -c 100000 /dev/zero | tr '\\0' e >&2; exit 3"}},
      {reinterpret_cast<const uint8_t*>(in.data()), in.size()}, 60 * kSecond, 1 << 21);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, in);
  EXPECT_EQ(r->StderrTail, std::string(4096, 'e'));
  EXPECT_EQ(r->Status, 3);
  EXPECT_FALSE(r->TimedOut);
}

TEST(RunTest, LimitKillsAndKeepsWhatWasWritten) {
  // The child closes its input at once: writing the rest must not end the test with SIGPIPE.
  std::string in(1 << 20, 'z');
  // The second exec replaces the shell with sleep, so the kill hits the one process that still
  // holds the output pipe open.
  auto r = mediatool::Run(
      Context::Background(), Command{"/bin/sh", {"-c", "exec 0<&-; printf partial; exec sleep 60"}},
      {reinterpret_cast<const uint8_t*>(in.data()), in.size()}, 300 * kMillisecond, 1 << 16);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->Stdout, "partial");
  EXPECT_EQ(r->Status, 128 + SIGKILL);
}

TEST(ProcessTest, ManyStartsAndStopsLeaveNoZombieAndNoDescriptor) {
  // The descriptor used for the listing itself is counted both here and at the end, so it cancels
  // out.
  size_t fdsBefore = OpenDescriptors();
  for (int i = 0; i < 100; ++i) {
    Context ctx = Context::Background();
    auto p = Process::Start(ctx, Command{"/bin/cat", {}, true, true, true});
    ASSERT_TRUE(p);
    if (i % 2 == 0) ctx.Cancel();  // the other half are ended by destruction
  }
  // Zombies still have a /proc entry and would be listed, so this also proves that each child was
  // reaped, although the loop never calls Wait.
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(OpenDescriptors(), fdsBefore);
}

}  // namespace
}  // namespace sw::mediatool
