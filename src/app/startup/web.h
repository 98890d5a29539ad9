// The web dashboard's part of the start-up: the web sink with its self-statistics sampler (and
// the readers of the event store), and later its providers and the composed route table.
#pragma once

#include <memory>
#include <thread>

#include "app/options.h"
#include "app/startup/history.h"
#include "base/context.h"
#include "http/server.h"
#include "monitor/manager.h"
#include "relay/controller.h"
#include "report/reporter.h"
#include "selfstat/sampler.h"
#include "thumb/thumb.h"
#include "web/sink.h"

namespace sw::startup {

struct WebServices {
  std::shared_ptr<web::Sink> Sink;  // null without -web
  std::shared_ptr<selfstat::Sampler> Self;
  std::jthread SelfTask;  // joined before the sampler goes
};

// With -web: the sink (version, option snapshot, the store's incident and history readers) and
// the self-statistics sampler on the state file's directory and the event database, measuring
// until run ends; the hub reporter (may be null) as the hub-status provider.
WebServices NewWebSink(const app::Options& o, const Context& run, const HistoryServices& history,
                       const std::shared_ptr<report::Reporter>& hub);

struct WebWiring {
  monitor::Manager* Manager = nullptr;
  std::shared_ptr<relay::Controller> Relay;
  std::shared_ptr<web::MediaRoutes> Media;  // raw stream, thumbnails, preview, captures
  bool WebOpen = false;
  bool AudioOn = false;
  size_t RawMax = 16;                        // raw streams at once (0: no cap)
  std::shared_ptr<web::Authenticator> Auth;  // null: logins off
  web::Sink::Gate Gate;                      // the role gate around the table (logins on)
};

// Fills the sink's providers and returns its route table.
http::Handler WebHandler(web::Sink& sink, const WebWiring& w);

}  // namespace sw::startup
