/*
 * Runs a media tool on a stream's tap, over and over, until its worker is stopped.
 * WorkerThread::Start owns the loop and the back-off, and each pass calls runOnce, which a worker
 * can build on RunOnTap. RunOnTap reads the tool's standard error on the calling thread while
 * FeedTool writes the tap's chunks from a second one. They share a child context: whichever side
 * ends first cancels it or closes a pipe, and the others follow.
 */
#include "audio/workers.h"

namespace sw::audio {

namespace {

constexpr Duration kBackoffStart = kSecond;
constexpr Duration kBackoffMax = 30 * kSecond;
// A run that lasted longer than this was healthy: the next failure starts the back-off afresh.
constexpr Duration kHealthyRun = 60 * kSecond;
constexpr size_t kMaxLine = 1 << 20;

}  // namespace

void WorkerThread::Start() {
  thread_ = std::thread([this] {
    Duration backoff = kBackoffStart;
    while (!ctx_.Cancelled()) {
      Time began = clock_->Now();
      runOnce();
      if (clock_->Now() - began > kHealthyRun) backoff = kBackoffStart;
      if (!clock_->Sleep(ctx_, backoff)) break;
      // The test comes before the doubling: 16 s is below 30 s and becomes 32 s, which is then
      // kept.
      if (backoff < kBackoffMax) backoff *= 2;
    }
    // Set last, so that a Join made after Finished returns true hardly waits.
    finished_ = true;
  });
}

void FeedTool(const Context& run, monitor::TapQueue& q, mediatool::Process& p) {
  mediatool::SigpipeBlock noSigpipe;
  std::vector<source::Buffer> batch;
  bool writing = true;
  while (writing && q.RecvBatch(run, batch)) {
    for (const source::Buffer& b : batch) {
      if (!(writing = mediatool::WriteAll(p.StdinFD(), b.span()))) break;
    }
  }
  // Still writing means that the queue ended, not the tool, so the run is ended here. When the
  // tool stops reading, its standard error is left to be read to the end.
  if (writing && !run.Cancelled()) run.Cancel();
  p.CloseStdin();
}

void RunOnTap(const Context& ctx, const TapProvider& src, const std::string& id,
              const mediatool::Command& cmd, const RunHooks& hooks) {
  std::optional<monitor::TapSubscription> tap = src ? src(id) : std::nullopt;
  if (!tap) {
    hooks.Failed("el stream no está disponible");
    return;
  }
  Context run = ctx.Child();
  Result<std::unique_ptr<mediatool::Process>> started = mediatool::Process::Start(run, cmd);
  if (!started) {
    const Error& e = started.error();
    hooks.Failed(mediatool::IsSpawnError(e)
                     ? fmt::format("no se pudo lanzar ffmpeg: {}", e.Message())
                     : e.Message());
    run.Cancel();
    tap->Cancel();
    return;
  }
  mediatool::Process& p = **started;
  hooks.Started();
  std::thread feeder([&] { FeedTool(run, *tap->Out, p); });
  std::thread output;
  if (cmd.Stdout && hooks.Output) {
    output = std::thread([&] {
      hooks.Output(p.StdoutFD());
      run.Cancel();
    });
  }
  mediatool::ReadLines(p.StderrFD(), kMaxLine, hooks.Line);
  run.Cancel();
  p.Wait();
  // Both threads hold references to this function's locals and the feeder reads the tap's queue,
  // so they are joined before Ended and before the tap is cancelled.
  feeder.join();
  if (output.joinable()) output.join();
  hooks.Ended();
  tap->Cancel();
}

}  // namespace sw::audio
