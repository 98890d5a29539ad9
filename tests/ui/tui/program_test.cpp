#include "ui/tui/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace sw::ui::tui {
namespace {

using monitor::Health;
using monitor::Snapshot;

Snapshot snap(const std::string& id, Health h = Health::Receiving) {
  Snapshot s;
  s.SourceID = id;
  s.URI = id;
  s.Health = h;
  return s;
}

std::string selected(const Model& m) { return m.order.at(static_cast<size_t>(m.sel)); }

TEST(Model, NewStreamSortingFirstKeepsTheView) {
  Model m;
  m.Update(SnapshotMsg{snap("udp://:6000")});
  m.Update(SnapshotMsg{snap("udp://:7000")});
  m.Update(KeyMsg{"tab"});
  ASSERT_EQ(selected(m), "udp://:7000");
  m.Update(SnapshotMsg{snap("srt://:1000")});  // sorts before both
  EXPECT_EQ(m.order, (std::vector<std::string>{"srt://:1000", "udp://:6000", "udp://:7000"}));
  EXPECT_EQ(selected(m), "udp://:7000");
  // A known stream only replaces its snapshot.
  m.Update(SnapshotMsg{snap("udp://:6000", Health::Stalled)});
  EXPECT_EQ(m.order.size(), 3u);
  EXPECT_EQ(m.snaps.at("udp://:6000").Health, Health::Stalled);
  EXPECT_EQ(selected(m), "udp://:7000");
}

TEST(Model, RemovingStreams) {
  Model m;
  for (const char* id : {"a", "b", "c"}) m.Update(SnapshotMsg{snap(id)});
  m.Update(KeyMsg{"left"});  // wraps to the last
  ASSERT_EQ(selected(m), "c");
  m.Update(RemoveMsg{"c"});
  EXPECT_EQ(selected(m), "b");
  EXPECT_FALSE(m.snaps.contains("c"));
  m.Update(RemoveMsg{"zzz"});  // unknown: nothing changes
  EXPECT_EQ(m.order, (std::vector<std::string>{"a", "b"}));
  m.Update(RemoveMsg{"a"});
  m.Update(RemoveMsg{"b"});
  EXPECT_TRUE(m.order.empty());
  EXPECT_EQ(m.sel, 0);
  EXPECT_NE(PlainText(View(m)).find("esperando primer snapshot"), std::string::npos);
  // The next stream to arrive is shown.
  m.Update(SnapshotMsg{snap("d")});
  EXPECT_EQ(selected(m), "d");
}

TEST(Model, KeysWrapAndQuit) {
  Model m;
  // No streams: moving does nothing, quitting still quits.
  for (const char* k : {"right", "tab", "n", "left", "shift+tab", "p", "x"}) {
    EXPECT_EQ(m.Update(KeyMsg{k}), Cmd::None) << k;
    EXPECT_EQ(m.sel, 0);
  }
  for (const char* id : {"a", "b", "c"}) m.Update(SnapshotMsg{snap(id)});
  struct Step {
    const char* key;
    const char* want;
  } steps[] = {{"right", "b"}, {"tab", "c"},       {"n", "a"}, {"left", "c"},
               {"p", "b"},     {"shift+tab", "a"}, {"x", "a"}, {"enter", "a"}};
  for (const auto& s : steps) {
    EXPECT_EQ(m.Update(KeyMsg{s.key}), Cmd::None);
    EXPECT_EQ(selected(m), s.want) << s.key;
  }
  for (const char* k : {"q", "esc", "ctrl+c"}) EXPECT_EQ(m.Update(KeyMsg{k}), Cmd::Quit) << k;
  EXPECT_EQ(m.Update(WindowSizeMsg{91, 30}), Cmd::None);
  EXPECT_EQ(m.width, 91);
}

// Only what changes the screen asks for a frame: an idle stream in the background ticking with
// the same health does not.
TEST(Model, WhatChangesTheScreen) {
  Model m;
  m.Update(SnapshotMsg{snap("a")});
  m.Update(SnapshotMsg{snap("b")});
  ASSERT_EQ(selected(m), "a");
  struct Case {
    const char* name;
    Msg msg;
    bool want;
  } cases[] = {
      {"shown stream", SnapshotMsg{snap("a")}, true},
      {"other stream, same health", SnapshotMsg{snap("b")}, false},
      {"other stream, new health", SnapshotMsg{snap("b", Health::Stalled)}, true},
      {"new stream", SnapshotMsg{snap("c")}, true},
      {"removal of a known stream", RemoveMsg{"b"}, true},
      {"removal of an unknown one", RemoveMsg{"zzz"}, false},
      {"size", WindowSizeMsg{80, 24}, true},
      {"move", KeyMsg{"tab"}, true},
      {"ignored key", KeyMsg{"x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Changes(m, c.msg), c.want) << c.name;
}

// A screen driven by the test: keys are written to a pipe one name per line; frames are kept.
class FakeScreen : public Screen {
 public:
  FakeScreen() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~FakeScreen() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Result<void> Open() override {
    opened = true;
    return Ok();
  }
  void Close() override { closed = true; }
  std::vector<int> FDs() const override { return {fds_[0]}; }
  void Read(std::vector<Msg>& out) override {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
      pendingIn_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pendingIn_.find('\n')) != std::string::npos;) {
      std::string k = pendingIn_.substr(0, nl);
      pendingIn_.erase(0, nl + 1);
      if (k.rfind("size ", 0) == 0) {
        out.push_back(WindowSizeMsg{std::stoi(k.substr(5)), 40});
      } else {
        out.push_back(KeyMsg{k});
      }
    }
  }
  WindowSizeMsg Size() const override { return {200, 50}; }
  void Paint(const Block& b) override {
    {
      std::lock_guard lock(mu_);
      frame_ = PlainText(b);
      ++frames_;
    }
    cv_.notify_all();
  }

  void HangUp() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  void Press(const std::string& key) {
    std::string line = key + "\n";
    ASSERT_EQ(::write(fds_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Waits (generously) for a frame that contains needle, or lacks it.
  bool WaitFrame(const std::string& needle, bool present = true) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return (frame_.find(needle) != std::string::npos) == present; });
  }
  std::string Frame() {
    std::lock_guard lock(mu_);
    return frame_;
  }
  int Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  std::atomic<bool> opened{false}, closed{false};

 private:
  int fds_[2] = {-1, -1};
  std::string pendingIn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string frame_;
  int frames_ = 0;
};

TEST(Program, LoopOwnsTheModelAndQuits) {
  auto prog = New();
  FakeScreen screen;
  Context ctx = Context::Background();
  // A sender that arrives before the loop runs does not wait for it (start-up may remove a
  // stream paused in the state file before the dashboard runs); the loop starts with it.
  prog->Update(snap("udp://:7000"));
  prog->Update(snap("udp://:7001"));
  prog->RemoveSource("udp://:7001");
  Result<void> result = Error("sin terminar");
  std::thread loop([&] { result = prog->Run(ctx, screen); });

  ASSERT_TRUE(screen.WaitFrame("udp://:7000"));
  EXPECT_EQ(screen.Frame().find("udp://:7001"), std::string::npos) << screen.Frame();
  EXPECT_TRUE(screen.opened);
  // The screen's size arrived first: the panels are side by side.
  EXPECT_NE(screen.Frame().find("╮ ╭"), std::string::npos) << screen.Frame();

  // Many runners at once: snapshots of a stream not yet taken are replaced, and frames are drawn
  // a few times a second rather than once per snapshot.
  const int framesBefore = screen.Frames();
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) {
    runners.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        prog->Update(snap("udp://:600" + std::to_string(i)));
        prog->Update(snap("udp://:7000"));
      }
    });
  }
  for (auto& t : runners) t.join();
  ASSERT_TRUE(screen.WaitFrame("udp://:6003"));
  EXPECT_LT(screen.Frames() - framesBefore, 400);

  prog->RemoveSource("udp://:6000");
  ASSERT_TRUE(screen.WaitFrame("udp://:6000 ", false));
  // The view stayed on the first stream; keys and size changes reach the model.
  EXPECT_NE(screen.Frame().find("RECEIVING  udp://:7000"), std::string::npos);
  screen.Press("size 80");
  screen.Press("right");
  ASSERT_TRUE(screen.WaitFrame("RECEIVING  udp://:6001"));
  EXPECT_EQ(screen.Frame().find("╮ ╭"), std::string::npos);
  screen.Press("q");
  loop.join();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(screen.closed);
  // After the end, senders return at once.
  prog->Update(snap("udp://:8000"));
  prog->RemoveSource("udp://:7000");
  // Runs once.
  EXPECT_FALSE(prog->Run(ctx, screen).ok());
}

TEST(Program, CancelledContextEndsTheLoop) {
  auto prog = New();
  FakeScreen screen;
  Context ctx = Context::Background();
  Result<void> result = Error("sin terminar");
  std::thread loop([&] { result = prog->Run(ctx, screen); });
  ASSERT_TRUE(screen.WaitFrame("esperando primer snapshot"));
  ctx.Cancel();
  loop.join();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(screen.closed);
  prog->Update(snap("udp://:8000"));
}

TEST(Program, ClosedBeforeRunReleasesSenders) {
  auto prog = New();
  prog->Update(snap("udp://:7000"));
  prog->Close();
  prog->Update(snap("udp://:7001"));
  FakeScreen screen;
  EXPECT_FALSE(prog->Run(Context::Background(), screen).ok());
  EXPECT_FALSE(screen.opened);
}

TEST(Program, TerminalHangUpEndsTheLoopWithAnError) {
  auto prog = New();
  FakeScreen screen;
  Result<void> result = Ok();
  std::thread loop([&] { result = prog->Run(Context::Background(), screen); });
  ASSERT_TRUE(screen.WaitFrame("esperando primer snapshot"));
  screen.HangUp();
  loop.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "tui: la terminal se cerró");
  EXPECT_TRUE(screen.closed);
}

class FailingScreen : public FakeScreen {
 public:
  Result<void> Open() override { return Error("tui: terminal no soportada (TERM=dumb)"); }
};

TEST(Program, ScreenErrorIsTheRunError) {
  auto prog = New();
  FailingScreen screen;
  Result<void> r = prog->Run(Context::Background(), screen);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tui: terminal no soportada (TERM=dumb)");
  prog->Update(snap("udp://:7000"));  // ended: does not wait
}

}  // namespace
}  // namespace sw::ui::tui
