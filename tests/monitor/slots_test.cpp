#include "monitor/slots.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "monitor/snapshot.h"

namespace sw::monitor {
namespace {

Snapshot of(const std::string& id, SlotTable* t) {
  Snapshot s;
  s.SourceID = id;
  s.Slots.Reset(t);
  return s;
}

// A record is found through the stream's table while the map stands; any erase (even of another
// stream) sends every stream back to a lookup, so no table ever points at a freed record.
TEST(SlotMap, RecordsFoundThroughTheTableUntilTheMapChanges) {
  SlotMap<int> m;
  SlotTable ta, tb;
  Snapshot a = of("udp://:1", &ta), b = of("udp://:2", &tb);
  auto [ra, freshA] = m.Get(a);
  EXPECT_TRUE(freshA);
  *ra = 1;
  *m.Get(b).first = 2;
  EXPECT_EQ(m.Get(a), std::make_pair(ra, false));
  EXPECT_EQ(ta.Find(0, 0), nullptr);

  // Another map noted in the same table keeps its own place.
  SlotMap<int> other;
  *other.Get(a).first = 10;
  EXPECT_EQ(*m.Find(a), 1);
  EXPECT_EQ(*other.Find(a), 10);

  m.erase("udp://:1");
  EXPECT_EQ(m.Find(a), nullptr);
  auto [again, freshAgain] = m.Get(a);
  EXPECT_TRUE(freshAgain);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(*m.Find(b), 2);  // found by a lookup after the erase, then noted again
  m.clear();
  EXPECT_EQ(m.Find(b), nullptr);
  EXPECT_EQ(m.erase("udp://:9"), 0u);

  // A copy of a snapshot carries no table; a map built later never matches an old entry.
  Snapshot copy = a;
  EXPECT_EQ(copy.Slots.get(), nullptr);
  auto later = std::make_unique<SlotMap<int>>();
  *later->Get(a).first = 5;
  later.reset();
  SlotMap<int> fresh;
  EXPECT_EQ(fresh.Find(a), nullptr);
}

// More maps than the table holds still find their records, by lookup.
TEST(SlotMap, MoreMapsThanTheTableHolds) {
  std::vector<std::unique_ptr<SlotMap<size_t>>> maps;
  SlotTable t;
  Snapshot s = of("udp://:1", &t);
  for (size_t i = 0; i < SlotTable::kSize + 4; ++i) {
    maps.push_back(std::make_unique<SlotMap<size_t>>());
    *maps.back()->Get(s).first = i;
  }
  for (size_t i = 0; i < maps.size(); ++i) EXPECT_EQ(*maps[i]->Find(s), i) << i;
}

}  // namespace
}  // namespace sw::monitor
