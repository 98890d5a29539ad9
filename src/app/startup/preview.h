// The start-up of forensic captures and of the live preview: the capturer (-web and -capture)
// with the stream manager as its source, the preview's encoder choice (-hwenc) and its muxer
// (-live, -live-max, -live-max-transcode).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/options.h"
#include "base/context.h"
#include "base/error.h"
#include "capture/capture.h"
#include "monitor/manager.h"
#include "preview/preview.h"
#include "thumb/thumb.h"
#include "web/media/media_routes.h"
#include "web/sink.h"

namespace sw::startup {

struct LiveMedia {
  std::shared_ptr<capture::Capturer> Capturer;  // null without -web and -capture
  bool PreviewOn = false;                       // -web, -live and the media tool
  preview::Encoder Enc;                         // the transcode's encoder
  std::shared_ptr<preview::Muxer> Muxer;        // made once the manager exists

  // Ends the recordings and previews under way; before the manager goes.
  void Stop() {
    if (Capturer) Capturer->Close();
    Muxer.reset();
  }
};

// The capturer on -capture with -capture-postroll, when -web and -capture are set; onNew is the
// dashboard's notification of a stored capture. Its error ends the start-up.
Result<void> StartCapturer(const app::Options& o, const Context& run, std::function<void()> onNew,
                           LiveMedia& m);

// Whether the live preview is on, and its encoder (printing the warning or the encoder message).
void ResolvePreview(const app::Options& o, const std::string& tool, LiveMedia& m);

// Makes the manager the capturer's source and, when the preview is on, builds its muxer with the
// limits.
void WireLiveMedia(const app::Options& o, const std::string& tool, monitor::Manager& mgr,
                   LiveMedia& m);

// The media endpoints on the manager, the thumbnailer (may be null) and the services above; the
// web sink tells which streams' video is scrambled and shows viewers public identifiers.
std::shared_ptr<web::MediaRoutes> NewMediaRoutes(monitor::Manager& mgr,
                                                 std::shared_ptr<thumb::Thumbnailer> thumbs,
                                                 const LiveMedia& m,
                                                 const std::shared_ptr<web::Sink>& sink);

}  // namespace sw::startup
