// Live preview: a monitored stream turned, on demand, into fragmented MP4 that a browser plays.
// Each open preview is one ffmpeg fed first with the stream's recent bytes from the last random
// access point, then with its live tap; video is copied, or re-encoded to H.264 in software or
// with a hardware encoder chosen once at start-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "monitor/tap.h"

namespace sw::preview {

// Limits of the tool runs made at start-up.
constexpr Duration kListLimit = 15 * kSecond;
constexpr Duration kSmokeLimit = 10 * kSecond;

struct Encoder {
  std::string Key;   // the -hwenc name
  std::string Name;  // the ffmpeg encoder; empty means software (libx264)
  std::vector<std::string> InitHW;
  std::string VFSuffix;
  std::vector<std::string> EncArgs;
  bool Software() const { return Name.empty(); }
};

// The hardware encoders, in autodetection order.
const std::vector<Encoder>& Encoders();
// Trimmed, lower-cased, without a leading "h264_".
std::string NormalizeKey(std::string_view v);

// What the resolution asks of the tool; replaceable so that every branch is testable.
struct Probe {
  std::function<Result<std::set<std::string>>()> List;
  std::function<Result<void>(const Encoder&)> Smoke;
};
// The probe that runs ffmpeg (the listing with its 15s limit, the smoke test with 10s).
Probe ToolProbe(const std::string& ffmpeg);

// The message for standard error (may be empty) and the encoder chosen from -hwenc.
std::pair<std::string, Encoder> ResolveEncoder(const std::string& ffmpeg, const std::string& hwenc);
std::pair<std::string, Encoder> ResolveEncoder(const std::string& ffmpeg, const std::string& hwenc,
                                               const Probe& probe);

// The video encoder names ffmpeg lists.
Result<std::set<std::string>> ListEncoders(const Context& ctx, const std::string& ffmpeg);
std::set<std::string> ParseEncoders(std::string_view text);
// Encodes a fraction of a second of black with enc; the first line of the tool's complaint when
// it fails.
Result<void> SmokeTest(const Context& ctx, const std::string& ffmpeg, const Encoder& enc);

// The tool's arguments for one preview. backlog: the bytes the preview starts with (from the
// ring's last random access point); the tool's input analysis then reads those, not seconds of
// live input (0: the fixed 1 MB and 1 s).
std::vector<std::string> Args(bool transcode, const Encoder& enc, size_t backlog = 0);
// The analysis size for a backlog: within 32 KiB and 1 MB.
size_t ProbeSize(size_t backlog);

// The bytes of data from its last (or first) random access point of the dominant PID; empty
// when there is none.
std::span<const uint8_t> FromRAI(std::span<const uint8_t> data, bool last);
// Whether the aligned data holds any packet of any PID flagged as a random access point.
bool HasAnyRAI(std::span<const uint8_t> data);

// Waiting on the tap for a random access point when the ring had none. Time is passed in.
class RAIWait {
 public:
  static constexpr size_t kTryEvery = 64 * 1024;
  static constexpr size_t kKeep = 2 * 1024 * 1024;
  static constexpr Duration kShort = 2 * kSecond;
  static constexpr Duration kLong = 15 * kSecond;

  explicit RAIWait(MonoTime start) : start_(start) {}
  // Adds a chunk; the bytes to start with once the wait is over.
  std::optional<std::vector<uint8_t>> Add(std::span<const uint8_t> chunk, MonoTime now);
  // The timers alone.
  std::optional<std::vector<uint8_t>> Tick(MonoTime now);
  // When Tick next has something to decide.
  MonoTime Next() const;

 private:
  MonoTime start_;
  bool shortDone_ = false;
  std::vector<uint8_t> buf_;
  size_t lastTry_ = 0;
};

// The last 4096 bytes the tool wrote on standard error.
class ErrTail {
 public:
  static constexpr size_t kMax = 4096;
  void Write(std::string_view b);
  // Standard error reached its end.
  void Finish();
  // Waits up to d for Finish; the tool's last words may still be on their way when its output
  // ends.
  void WaitFinished(Duration d) const;
  // The last two distinct lines, without their bracketed prefixes, joined by " · ".
  std::string Err() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string buf_;
  bool finished_ = false;
};

// The error of a preview refused by the limits: the web layer answers it with 503.
bool IsBusy(const Error& e);

// The streams' recent bytes and live taps (the stream manager).
struct Source {
  std::function<std::vector<uint8_t>(const std::string& id)> Capture;
  std::function<std::optional<monitor::TapSubscription>(const std::string& id)> Tap;
};

// One open preview: the tool's fragmented MP4.
class Session {
 public:
  virtual ~Session() = default;
  // Reads up to buf.size() bytes, waiting for some; 0 at the end (the tool ended or the session
  // was closed).
  virtual size_t Read(std::span<uint8_t> buf) = 0;
  // Ends the tool and releases the tap and the slot; idempotent, callable from any thread while
  // a Read waits (which then returns 0).
  virtual void Close() = 0;
  // Why the tool stopped, from its standard error; may be empty. Once Read has returned 0 it
  // waits (briefly) for the rest of standard error.
  virtual std::string Err() const = 0;
};

class Muxer {
 public:
  Muxer(std::string ffmpeg, Source src, Encoder enc);
  // Waits for every closed preview's process.
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // 0 means no limit.
  void SetLimits(int max, int maxTx);
  bool Enabled() const { return !ffmpeg_.empty(); }
  const Encoder& Enc() const { return enc_; }

  Result<std::shared_ptr<Session>> Open(const Context& ctx, const std::string& id, bool transcode);

  // Previews open now (for tests and figures).
  std::pair<int, int> Active() const;

  struct shared;

 private:
  const std::string ffmpeg_;
  const Source src_;
  const Encoder enc_;
  std::shared_ptr<shared> s_;
};

}  // namespace sw::preview
