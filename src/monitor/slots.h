// Per-stream records of the consumers, reached through the stream's snapshot instead of a lookup
// by URL on every snapshot.
//
// A consumer keeps its records in a SlotMap keyed by source ID. A runner owns one SlotTable and
// hands it with each snapshot it delivers; the first time a SlotMap sees the stream it looks the
// record up as before and notes where it is in the table. Later snapshots go straight to it. At
// 2000 streams the lookups were a quarter of the cost of an idle snapshot: a dozen maps, each a
// few cache misses (bucket, node, key) on cold memory.
//
// A noted place is only trusted while the map is as it was: every erase gives the map a new
// epoch (drawn from a process-wide counter, so that no other map, even one built later at the
// same address, ever matches an old entry). Inserting never moves a record of an unordered_map,
// so it keeps the epoch. The table is used from the runner's tick only (one snapshot at a time),
// and each map reads and writes its entry under the lock that guards the map.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace sw::monitor {

// A new number, never handed out before in this process.
inline uint64_t NextSlotEpoch() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

class SlotTable {
 public:
  // More consumers than this still work: the rest look their records up every time.
  static constexpr size_t kSize = 16;

  // The record map owner noted under epoch, or null.
  void* Find(uint64_t owner, uint64_t epoch) const {
    for (const Entry& e : e_) {
      if (e.owner == owner) return e.epoch == epoch ? e.rec : nullptr;
      if (e.owner == 0) break;
    }
    return nullptr;
  }
  void Note(uint64_t owner, uint64_t epoch, void* rec) {
    for (Entry& e : e_) {
      if (e.owner == owner || e.owner == 0) {
        e = Entry{owner, epoch, rec};
        return;
      }
    }
  }

 private:
  struct Entry {
    uint64_t owner = 0;
    uint64_t epoch = 0;
    void* rec = nullptr;
  };
  std::array<Entry, kSize> e_{};
};

// The table a snapshot carries. A copy of the snapshot carries none: it may outlive the runner,
// or be handed to the consumers again from elsewhere.
class SlotRef {
 public:
  SlotRef() = default;
  explicit SlotRef(SlotTable* t) : t_(t) {}
  SlotRef(const SlotRef&) {}
  SlotRef& operator=(const SlotRef&) {
    t_ = nullptr;
    return *this;
  }
  SlotTable* get() const { return t_; }
  void Reset(SlotTable* t) { t_ = t; }

 private:
  SlotTable* t_ = nullptr;
};

// An unordered_map by source ID whose records the snapshots of a stream find through their
// table. Guard it as the map it replaces.
template <class V>
class SlotMap {
 public:
  using Map = std::unordered_map<std::string, V>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  SlotMap() = default;
  // Noted places name the map: a copy would be found by them.
  SlotMap(const SlotMap&) = delete;
  SlotMap& operator=(const SlotMap&) = delete;

  // The stream's record, made when there is none (true then), like try_emplace.
  template <class Snap>
  std::pair<V*, bool> Get(const Snap& s) {
    SlotTable* t = s.Slots.get();
    if (t) {
      if (void* r = t->Find(id_, epoch_)) return {static_cast<V*>(r), false};
    }
    auto [it, fresh] = m_.try_emplace(s.SourceID);
    if (t) t->Note(id_, epoch_, &it->second);
    return {&it->second, fresh};
  }
  // The stream's record, null when there is none.
  template <class Snap>
  V* Find(const Snap& s) {
    SlotTable* t = s.Slots.get();
    if (t) {
      if (void* r = t->Find(id_, epoch_)) return static_cast<V*>(r);
    }
    auto it = m_.find(s.SourceID);
    if (it == m_.end()) return nullptr;
    if (t) t->Note(id_, epoch_, &it->second);
    return &it->second;
  }

  iterator begin() { return m_.begin(); }
  iterator end() { return m_.end(); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  iterator find(const std::string& k) { return m_.find(k); }
  const_iterator find(const std::string& k) const { return m_.find(k); }
  const V& at(const std::string& k) const { return m_.at(k); }

  // Erasing forgets every noted place.
  size_t erase(const std::string& k) {
    auto it = m_.find(k);
    if (it == m_.end()) return 0;
    epoch_ = NextSlotEpoch();
    m_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) {
    epoch_ = NextSlotEpoch();
    return m_.erase(it);
  }
  iterator erase(iterator it) {
    epoch_ = NextSlotEpoch();
    return m_.erase(it);
  }
  void clear() {
    epoch_ = NextSlotEpoch();
    m_.clear();
  }

 private:
  Map m_;
  const uint64_t id_ = NextSlotEpoch();
  uint64_t epoch_ = NextSlotEpoch();
};

}  // namespace sw::monitor
