// The terminal dashboard (-o tui): a Sink whose message loop alone owns the model. Runners hand
// snapshots over through Update, which waits until the loop takes them (or the program has
// ended), so a busy terminal slows the runners down instead of queueing without bound.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

  // Hands a snapshot to the loop; returns once the loop took it or the program has ended.
  void Update(const monitor::Snapshot& s) override;
  // The stream is gone from the dashboard; waits like Update.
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
  void send(Msg m);
  void wake();
  Result<void> loop(const Context& ctx, Screen& screen);

  int wakeFD_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> pending_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// The dashboard's sink and program, as the start-up wires them.
std::shared_ptr<Program> New();

}  // namespace sw::ui::tui
