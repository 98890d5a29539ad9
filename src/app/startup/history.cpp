/*
 * Opens the event store, repairs what an unclean shutdown left, and starts the recorder, the
 * sampler and the pruner on it. The recorder and the sampler write through the queue, while the
 * pruner and the adapters for the hub and Prometheus call the store directly. StartHistory returns
 * these services with an AtExit function that takes them down in the reverse direction of the
 * data: producers first, then the queue, then the store.
 */
#include "app/startup/history.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace sw::startup {

namespace {

// How often the metric sampler writes one sample per stream.
constexpr Duration kSampleEvery = 30 * kSecond;

// Without a hub reporter no event waits for delivery: the retention then covers them all.
void pruneEvents(event::sqlitestore::Store& store, Duration retain, bool hub) {
  // The cutoff is the present minus the retention, worked out anew on each pass. A failure is only
  // logged, so the periodic loop goes on and tries again at its next turn.
  if (Result<void> r = store.PruneEvents(Time::Now().Add(-retain), hub); !r) {
    Warnf("historial: poda de retención falló: {}", r.error());
  }
}

}  // namespace

namespace {

class storeOutbox : public report::Outbox {
 public:
  explicit storeOutbox(std::shared_ptr<event::sqlitestore::Store> store)
      : store_(std::move(store)) {}

  Result<std::vector<report::Event>> Unsynced(int limit) override {
    // Reads at most what the store yields for limit and converts each event to the hub's form,
    // with kind and states as names instead of enum values. The ID is kept, since MarkSynced hands
    // IDs straight back to the store.
    Result<std::vector<event::Event>> evs = store_->Unsynced(limit);
    if (!evs) return evs.error();
    std::vector<report::Event> out;
    out.reserve(evs->size());
    for (const event::Event& e : *evs) {
      out.push_back(report::Event{e.ID,
                                  e.KindName(),
                                  e.SourceID,
                                  e.Name,
                                  e.FromName(),
                                  e.ToName(),
                                  e.Detail,
                                  e.Category,
                                  e.At,
                                  {e.Metrics.Mbps, e.Metrics.CCErrors, e.Metrics.LostEstimate}});
    }
    return out;
  }

  Result<void> MarkSynced(const std::vector<int64_t>& ids) override {
    return store_->MarkSynced(ids);
  }

 private:
  std::shared_ptr<event::sqlitestore::Store> store_;
};

class storeStats : public prom::StatsProvider {
 public:
  storeStats(std::shared_ptr<event::sqlitestore::Store> store,
             std::shared_ptr<event::sqlitestore::Queue> queue)
      : store_(std::move(store)), queue_(std::move(queue)) {}

  Result<prom::UptimeFigures> Uptime(const std::string& source, Time since, Time until) override {
    Result<event::UptimeStat> u = store_->Uptime(source, since, until);
    if (!u) return u.error();
    return prom::UptimeFigures{u->Ratio, u->Monitored, u->Degraded};
  }
  Result<int64_t> OpenIncidentCount(const std::string& source) override {
    return store_->OpenIncidentCount(source);
  }
  Result<int64_t> IncidentCount(const std::string& source, Time since) override {
    return store_->IncidentCount(source, since);
  }
  std::optional<prom::WriterFigures> Writer() override {
    // The queue is optional; without one there are no writer figures, which is different from
    // figures that are all zero.
    if (!queue_) return std::nullopt;
    event::sqlitestore::Queue::State st = queue_->Status();
    return prom::WriterFigures{st.Queued,      st.WriteFailures, st.LostEvents,
                               st.LostSamples, st.Failing,       st.Busy};
  }

 private:
  std::shared_ptr<event::sqlitestore::Store> store_;
  std::shared_ptr<event::sqlitestore::Queue> queue_;
};

}  // namespace

std::shared_ptr<prom::StatsProvider> NewStoreStats(
    std::shared_ptr<event::sqlitestore::Store> store,
    std::shared_ptr<event::sqlitestore::Queue> queue) {
  return std::make_shared<storeStats>(std::move(store), std::move(queue));
}

Json HistoryStatus(const event::sqlitestore::Queue& queue) {
  event::sqlitestore::Queue::State st = queue.Status();
  Json j = Json::object();
  // Failing is tested first, so a queue that is both failing and busy reports "failing", not
  // "locked".
  j["state"] = st.Failing ? "failing" : st.Busy ? "locked" : "ok";
  if (!st.Since.IsZero()) j["since"] = st.Since;
  if (!st.Error.empty()) j["error"] = st.Error;
  j["queued"] = st.Queued;
  j["queue_capacity"] = st.Capacity;
  j["write_failures"] = st.WriteFailures;
  j["lost_events"] = st.LostEvents;
  j["lost_samples"] = st.LostSamples;
  return j;
}

std::shared_ptr<report::Outbox> NewStoreOutbox(std::shared_ptr<event::sqlitestore::Store> store) {
  return std::make_shared<storeOutbox>(std::move(store));
}

Result<HistoryServices> StartHistory(const app::Options& o, const Context& run) {
  HistoryServices h;
  if (o.Events.empty()) {
    // An empty std::function throws when called; this one does nothing, so AtExit can be called
    // with or without a history.
    h.AtExit = [] {};
    return h;
  }
  namespace fs = std::filesystem;
  // "data/events.db" gives "data", while a bare "events.db" gives an empty path and there is no
  // directory to create.
  fs::path dir = fs::path(o.Events).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Catches a path that exists but is not a directory when create_directories reported no error.
    // is_directory writes to ec too, so the last test keeps its own failure from being replaced by
    // not_a_directory.
    if (!ec && !fs::is_directory(dir, ec) && !ec)
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      std::string cause = ec.message();
      // Lets the system's text follow the colon in lower case: "Permission denied" becomes
      // "permission denied".
      if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(cause[0]));
      return Errorf("event: no se pudo crear el directorio de {}: {}", o.Events,
                    Error("mkdir " + dir.string() + ": " + cause));
    }
  }
  event::sqlitestore::Store::Options so;
  // Widened before multiplying: 4096 MB is 4294967296 bytes, more than 32 bits hold.
  so.MaxBytes = int64_t{o.EventsMaxMB} * 1024 * 1024;
  Result<std::shared_ptr<event::sqlitestore::Store>> store =
      event::sqlitestore::Store::Open(o.Events, so);
  if (!store) return store.error();
  h.Store = *store;

  // Done before the queue and the recorder exist, so nothing from this run is written yet. A
  // failed repair is only a warning and start-up goes on.
  if (Result<int> n = h.Store->RepairCrash(); !n) {
    Warnf("historial: reparación post-corte falló: {}", n.error());
  } else if (*n > 0) {
    Warnf(
        "historial: apagado no ordenado detectado; {} stream(s) cerrados en su última señal de "
        "vida",
        *n);
  }

  event::sqlitestore::Queue::Options qo;
  qo.Capacity = static_cast<size_t>(o.EventsQueue);
  auto queue = std::make_shared<event::sqlitestore::Queue>(h.Store, qo);
  h.Queue = queue;
  h.Recorder = event::NewRecorder(queue);
  // The history tasks get a context of their own, so exit can end them before the store closes.
  Context tasksCtx = run.Child();
  // std::thread can't be copied but std::function needs a copyable callable, so AtExit shares the
  // vector through a pointer.
  auto tasks = std::make_shared<std::vector<std::thread>>();
  if (o.HistoryRetention.count() > 0) {
    h.Sampler = event::NewSampler(queue, kSampleEvery, o.HistoryRetention);
    tasks->emplace_back([s = h.Sampler, tasksCtx] { s->Run(tasksCtx); });
  }
  if (o.EventsRetention.count() > 0) {
    const bool hub = !o.Hub.empty();
    // The first pass runs here, on the calling thread, because the loop below sleeps a whole
    // kEventPruneEvery before its own first pass.
    pruneEvents(*h.Store, o.EventsRetention, hub);
    tasks->emplace_back([store = h.Store, tasksCtx, retain = o.EventsRetention, hub] {
      while (tasksCtx.SleepFor(kEventPruneEvery)) pruneEvents(*store, retain, hub);
    });
  }
  // The order matters. The recorder stops first so it adds nothing more; the sampler and pruner
  // are cancelled and joined while the queue and store they use are still open; the queue closes
  // before the store it writes to. Call it once: joining a thread a second time throws, and
  // destroying one that was never joined ends the process.
  h.AtExit = [recorder = h.Recorder, queue, store = h.Store, tasks, tasksCtx] {
    recorder->Stop();
    tasksCtx.Cancel();
    for (std::thread& t : *tasks) t.join();
    queue->Close();
    (void)store->Close();
  };
  return h;
}

}  // namespace sw::startup
