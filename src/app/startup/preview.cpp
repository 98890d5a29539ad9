/*
 * Builds the optional capture and live-preview services in steps that share one LiveMedia.
 * StartCapturer and ResolvePreview fill it from the options, WireLiveMedia then connects both to
 * the stream manager, and NewMediaRoutes copies the resulting pointers into the providers of the
 * web routes. The wiring has to come before the routes: the muxer pointer is copied there, and a
 * muxer made later would not be seen.
 */
#include "app/startup/preview.h"

#include <cstdio>

#include "base/log.h"
#include "config/config.h"

namespace sw::startup {

Result<void> StartCapturer(const app::Options& o, const Context& run, std::function<void()> onNew,
                           LiveMedia& m) {
  // Leaving either option out is a success, not an error: m.Capturer stays null and the later
  // steps test for that.
  if (o.Web.empty() || o.Capture.empty()) return Ok();
  Result<std::shared_ptr<capture::Capturer>> c = capture::Capturer::New(
      run, o.Capture, o.CapturePostroll, capture::kDefaultMaxFiles, std::move(onNew));
  if (!c) return c.error();
  m.Capturer = *c;
  m.Capturer->SetLeadIn(o.CaptureLeadIn, o.DegradeAfter);
  m.Capturer->SetMaxActive(o.CaptureMax);
  return Ok();
}

void ResolvePreview(const app::Options& o, const std::string& tool, LiveMedia& m) {
  if (o.Web.empty() || !o.Live) return;
  if (tool.empty()) {
    // -ffmpeg off turns the media features off on purpose: no warning then.
    if (o.FFmpeg != "off")
      Warn("ffmpeg no encontrado — vista en vivo desactivada (instalar ffmpeg o -ffmpeg)");
    return;
  }
  m.PreviewOn = true;
  auto [msg, enc] = preview::ResolveEncoder(tool, o.HWEnc);
  if (!msg.empty()) std::fprintf(stderr, "%s\n", msg.c_str());
  m.Enc = std::move(enc);
}

void WireLiveMedia(const app::Options& o, const std::string& tool, monitor::Manager& mgr,
                   LiveMedia& m) {
  // These callbacks hold the manager by reference, so it has to outlive the capturer and the muxer
  // that keep them.
  auto capture = [&mgr](const std::string& id) { return mgr.Capture(id); };
  auto tap = [&mgr](const std::string& id) { return mgr.Tap(id); };
  auto since = [&mgr](const std::string& id, Time from) { return mgr.CaptureSince(id, from); };
  if (m.Capturer) m.Capturer->SetSource(capture::Source{capture, tap, since});
  if (m.PreviewOn) {
    m.Muxer = std::make_shared<preview::Muxer>(tool, preview::Source{capture, tap}, m.Enc);
    m.Muxer->SetLimits(o.LiveMax, o.LiveMaxTranscode);
  }
}

std::shared_ptr<web::MediaRoutes> NewMediaRoutes(monitor::Manager& mgr,
                                                 std::shared_ptr<thumb::Thumbnailer> thumbs,
                                                 const LiveMedia& m,
                                                 const std::shared_ptr<web::Sink>& sink) {
  web::MediaProviders p;
  p.Capture = [&mgr](const std::string& id) { return mgr.Capture(id); };
  p.Tap = [&mgr](const std::string& id) { return mgr.Tap(id); };
  // Without a thumbnailer p.Thumb stays an empty function; with one, the lambda shares its
  // ownership.
  if (thumbs) {
    p.Thumb = [thumbs](const std::string& id) { return thumbs->Image(id); };
  }
  p.Preview = m.Muxer;
  p.Captures = m.Capturer;
  // The sink outlives the listener that serves these routes.
  if (web::Sink* s = sink.get()) {
    p.Scrambled = [s](const std::string& id) { return s->VideoScrambled(id); };
    p.PageID = [s](const http::Request& req, const std::string& id) {
      // Only the viewer role gets the public form of the identifier; other roles get it unchanged.
      return s->Role(req) == "viewer" ? config::PublicID(id) : id;
    };
  }
  return std::make_shared<web::MediaRoutes>(std::move(p));
}

}  // namespace sw::startup
