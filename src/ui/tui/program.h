// The terminal dashboard (-o tui): a Sink whose message loop alone owns the model. Runners hand
// snapshots over through Update, which only records the latest snapshot of the stream and
// returns: the runners share one ticker thread, which must never wait for a terminal (nor for a
// dashboard that has not started yet). The loop takes what was recorded at most a few times a
// second and draws only when something visible changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "monitor/snapshot.h"
#include "ui/tui/model.h"

namespace sw::ui::tui {

// Where the loop draws and reads keys. The real one is the terminal (ncursesw); tests use their
// own.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual Result<void> Open() = 0;
  // Restores the terminal; idempotent.
  virtual void Close() = 0;
  // File descriptors whose readiness means input (keys, size changes) may be waiting.
  virtual std::vector<int> FDs() const = 0;
  // Everything that arrived, without waiting: key messages and window-size messages.
  virtual void Read(std::vector<Msg>& out) = 0;
  virtual WindowSizeMsg Size() const = 0;
  virtual void Paint(const Block& b) = 0;
};

// The terminal on standard input and output: alternate screen, raw keys, 256 colours.
std::unique_ptr<Screen> NewTerminalScreen();

class Program final : public monitor::Sink, public monitor::SinkRemover {
 public:
  Program();
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Shortest time between two frames drawn for new snapshots (keys and size changes draw at once).
  static constexpr Duration kFrameGap = 250 * kMillisecond;

  // Records the snapshot for the loop (replacing one of the same stream not yet taken); never
  // waits.
  void Update(const monitor::Snapshot& s) override;
  // The stream is gone from the dashboard; never waits either.
  void RemoveSource(const std::string& sourceID) override;

  // Runs the dashboard on the calling thread until the user quits (q, Esc, Ctrl+C) or ctx is
  // cancelled. The terminal is restored on every way out. Runs once.
  Result<void> Run(const Context& ctx);
  // Run on another screen (tests).
  Result<void> Run(const Context& ctx, Screen& screen);

  // Ends the program without running it (start-up failed): waiting and later senders return at
  // once. Idempotent.
  void Close();

 private:
  void post(Msg m, const std::string* snapID);
  void wake();
  Result<void> loop(const Context& ctx, Screen& screen);

  int wakeFD_ = -1;
  std::mutex mu_;
  std::vector<Msg> pending_;
  // Index in pending_ of the snapshot of each stream not taken yet.
  std::map<std::string, size_t> pendingSnap_;
  bool armed_ = true;  // the loop waits with no frame due: the next message must wake it
  bool started_ = false;
  bool done_ = false;
};

// The dashboard's sink and program, as the start-up wires them.
std::shared_ptr<Program> New();

}  // namespace sw::ui::tui
