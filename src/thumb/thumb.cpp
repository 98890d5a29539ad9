/*
 * Turns captured transport stream bytes into one small JPEG per listed stream by piping them
 * through an external tool. Run sleeps one interval, then Cycle walks the provider's list and has
 * picture capture, filter, decode and store, one stream after another on the calling thread. The
 * mutex guards the pictures, interval, CPU share and usage; it is released while the tool runs and
 * during pauses, so readers do not wait for either.
 */
#include "thumb/thumb.h"

#include <algorithm>
#include <condition_variable>
#include <set>

#include "mediatool/process.h"

namespace sw::thumb {

namespace {
constexpr size_t kPacket = 188;
// Far beyond any 320-pixel-wide picture.
constexpr size_t kMaxOut = 8 << 20;
}  // namespace

std::vector<std::string> Args() {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-probesize",
          "1M",
          "-analyzeduration",
          "1M",
          "-skip_frame",
          "nokey",
          "-i",
          "pipe:0",
          "-frames:v",
          "1",
          "-vf",
          "scale=320:-2",
          "-q:v",
          "5",
          "-f",
          "image2pipe",
          "-c:v",
          "mjpeg",
          "pipe:1"};
}

bool Scrambled(std::span<const uint8_t> d) {
  size_t off = kPacket;
  // Three sync bytes 188 apart fix the packet phase, since a lone 0x47 can also occur in payload.
  // The bound keeps d[o + 376] inside the buffer; off stays 188 when no phase is found.
  for (size_t o = 0; o < kPacket && o + 2 * kPacket < d.size(); ++o) {
    if (d[o] == 0x47 && d[o + kPacket] == 0x47 && d[o + 2 * kPacket] == 0x47) {
      off = o;
      break;
    }
  }
  if (off == kPacket) return false;
  size_t count = 0, scrambled = 0;
  for (size_t o = off; o + kPacket <= d.size() && d[o] == 0x47; o += kPacket) {
    ++count;
    if (d[o + 3] & 0x80) ++scrambled;
  }
  // True when more than a fifth of the packets are scrambled: of 10 packets, 2 give 10 < 10,
  // false, and 3 give 10 < 15, true.
  return count > 0 && count < 5 * scrambled;
}

bool IsJPEG(std::string_view out) {
  return out.size() > 4 && static_cast<uint8_t>(out[0]) == 0xFF &&
         static_cast<uint8_t>(out[1]) == 0xD8 &&
         static_cast<uint8_t>(out[out.size() - 2]) == 0xFF &&
         static_cast<uint8_t>(out[out.size() - 1]) == 0xD9;
}

Thumbnailer::Thumbnailer(std::string ffmpeg, Provider src,
                         std::function<void(const std::string&)> onUpdate, Duration interval)
    : ffmpeg_(std::move(ffmpeg)),
      src_(std::move(src)),
      onUpdate_(std::move(onUpdate)),
      interval_(std::max(interval, kMinInterval)) {}

std::optional<Picture> Thumbnailer::Image(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = imgs_.find(id);
  if (it == imgs_.end()) return std::nullopt;
  return it->second;
}

void Thumbnailer::SetInterval(Duration d) {
  std::lock_guard lock(mu_);
  interval_ = std::max(d, kMinInterval);
}

Duration Thumbnailer::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void Thumbnailer::SetCPUShare(double share) {
  std::lock_guard lock(mu_);
  share_ = std::clamp(share, 0.01, 1.0);
}

Thumbnailer::Usage Thumbnailer::Costs() const {
  std::lock_guard lock(mu_);
  return usage_;
}

void Thumbnailer::Run(const Context& ctx) {
  while (ctx.SleepFor(Interval())) Cycle(ctx);
}

void Thumbnailer::Cycle(const Context& ctx) {
  std::set<std::string> listed;
  for (const monitor::StreamSpec& s : src_.List()) {
    // Returning here skips the erase below, so a half-filled set cannot drop pictures of streams
    // not reached yet.
    if (ctx.Cancelled()) return;
    listed.insert(s.URL);
    picture(ctx, s.URL);
  }
  std::lock_guard lock(mu_);
  std::erase_if(imgs_, [&](const auto& kv) { return !listed.contains(kv.first); });
}

void Thumbnailer::picture(const Context& ctx, const std::string& id) {
  std::vector<uint8_t> ts = src_.Capture(id);
  // A scrambled stream decodes to nothing useful: its last clear picture stays.
  if (ts.size() < kMinBytes || Scrambled(ts)) return;
  Result<mediatool::Outcome> r =
      mediatool::Run(ctx, mediatool::Command{ffmpeg_, Args()}, ts, kLimit, kMaxOut);
  if (!r) return;
  // With a thousand streams the cycle never rests: the pause keeps the tool to its share of a
  // core, whatever the number of streams, and the cycle simply takes longer.
  Duration pause{};
  {
    std::lock_guard lock(mu_);
    usage_.Runs++;
    usage_.ToolCPU += r->CPU;
    if (share_ < 1) {
      // Idle time that makes CPU time the wanted share of the total: at share 0.25, 200 ms of CPU
      // gives 200 * (4 - 1) = 600 ms of pause, so 200 of 800 ms.
      pause = std::chrono::duration_cast<Duration>(r->CPU * (1 / share_ - 1));
      usage_.Paused += pause;
    }
  }
  // A complete picture counts even when the tool then failed or ran out of time.
  if (IsJPEG(r->Stdout)) {
    {
      std::lock_guard lock(mu_);
      imgs_[id] = Picture{std::make_shared<const std::string>(std::move(r->Stdout)), Time::Now()};
    }
    // Called after the lock is released, so the callback can call Image without deadlocking.
    if (onUpdate_) onUpdate_(id);
  }
  if (pause > Duration{}) ctx.SleepFor(pause);
}

}  // namespace sw::thumb
