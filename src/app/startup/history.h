// The event history's part of the start-up: the database directory, the store with its crash
// repair, the recorder and the metric sampler writing through the store's queue, and the
// retention pruner; plus what has to run at exit, in order.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/options.h"
#include "base/context.h"
#include "event/recorder.h"
#include "event/sampler.h"
#include "event/sqlitestore/queue.h"
#include "event/sqlitestore/store.h"
#include "prom/prom.h"
#include "report/outbox.h"

namespace sw::startup {

struct HistoryServices {
  std::shared_ptr<event::sqlitestore::Store> Store;  // null without -events
  std::shared_ptr<event::sqlitestore::Queue> Queue;  // the store's writer queue
  std::shared_ptr<event::Recorder> Recorder;
  std::shared_ptr<event::Sampler> Sampler;  // null when -history is off
  // Run once the last snapshot has been delivered: stops the recorder, writes what is queued,
  // ends the history tasks and closes the store.
  std::function<void()> AtExit;
};

// The store as the hub reporter's outbox: undelivered events in the hub's shape.
std::shared_ptr<report::Outbox> NewStoreOutbox(std::shared_ptr<event::sqlitestore::Store> store);

// The store as the Prometheus page's history figures, with the writer queue's condition when
// given.
std::shared_ptr<prom::StatsProvider> NewStoreStats(
    std::shared_ptr<event::sqlitestore::Store> store,
    std::shared_ptr<event::sqlitestore::Queue> queue = nullptr);

// The writer queue's condition as the agent's own figures show it (/api/self "history").
Json HistoryStatus(const event::sqlitestore::Queue& queue);

// How often the events older than -events-retain are pruned.
constexpr Duration kEventPruneEvery = 6 * kHour;

// Sets up the history when -events is given; an error ends start-up. Nothing (and no error)
// without -events.
Result<HistoryServices> StartHistory(const app::Options& o, const Context& run);

}  // namespace sw::startup
