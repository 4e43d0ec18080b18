// Handover: publishing past the ring's room, jumping to the newest table, handing back and
// freeing each table exactly once, on the control side only.

#include "audio/host/handover.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace tarnel::audio {
namespace {

// A table that records its own destruction in a shared ledger.
struct Ledger {
  std::multiset<int> freed;
  int live = 0;
};

struct Counted {
  Counted(Ledger& l, int i) : ledger(l), id(i) { ++ledger.live; }
  ~Counted() {
    --ledger.live;
    ledger.freed.insert(id);
  }
  Ledger& ledger;
  int id;
};

class HandoverTest : public ::testing::Test {
 protected:
  std::unique_ptr<Counted> make(int id) { return std::make_unique<Counted>(ledger, id); }
  Ledger ledger;
};

TEST_F(HandoverTest, AcquireBeforeAnyTableIsNullOrTheInitialTable) {
  Handover<Counted> empty;
  EXPECT_EQ(empty.acquire(), nullptr);
  EXPECT_EQ(empty.latest(), nullptr);

  Handover<Counted> seeded(make(7));
  Counted* first = seeded.acquire();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 7);
  EXPECT_EQ(seeded.acquire(), first);
  EXPECT_EQ(seeded.latest(), first);
  EXPECT_EQ(seeded.ownedCount(), 1u);
}

TEST_F(HandoverTest, SixteenTablesWithoutReaderFillTheRingThenWaitInPending) {
  Handover<Counted> h;
  for (int i = 1; i <= 16; ++i) h.publish(make(i));
  EXPECT_EQ(h.ownedCount(), 15u);  // one slot always stays empty
  EXPECT_TRUE(h.hasPending());
  EXPECT_EQ(h.latest()->id, 16);
  EXPECT_TRUE(ledger.freed.empty());

  // A 17th displaces the waiting 16th, which the reader never saw.
  h.publish(make(17));
  EXPECT_EQ(ledger.freed, (std::multiset<int>{16}));
  EXPECT_EQ(h.latest()->id, 17);

  // The reader jumps to the 15th and hands back the 14 it skipped; nothing is freed on its side.
  Counted* t = h.acquire();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id, 15);
  EXPECT_EQ(ledger.freed.size(), 1u);

  h.collect();
  std::multiset<int> expected{16};
  for (int i = 1; i <= 14; ++i) expected.insert(i);
  EXPECT_EQ(ledger.freed, expected);
  EXPECT_FALSE(h.hasPending());   // the waiting table moved into the ring
  EXPECT_EQ(h.ownedCount(), 2u);  // 15 (current) and 17 (on its way)
  EXPECT_EQ(h.acquire()->id, 17);
  h.collect();
  EXPECT_EQ(h.ownedCount(), 1u);
  EXPECT_EQ(ledger.freed.count(15), 1u);
}

TEST_F(HandoverTest, CollectFreesOnlyWhatCameBack) {
  Handover<Counted> h;
  h.publish(make(1));
  h.collect();  // nothing came back: the reader has not even taken it
  EXPECT_TRUE(ledger.freed.empty());
  EXPECT_EQ(h.acquire()->id, 1);
  h.collect();  // the current table is never handed back
  EXPECT_TRUE(ledger.freed.empty());
  h.publish(make(2));
  EXPECT_EQ(h.acquire()->id, 2);
  EXPECT_EQ(h.acquire()->id, 2);  // an empty ring keeps the current table
  h.collect();
  EXPECT_EQ(ledger.freed, (std::multiset<int>{1}));
}

TEST_F(HandoverTest, FullRetiredRingKeepsFurtherTablesUntilDestruction) {
  {
    Handover<Counted> h;
    int next = 1;
    // 64 switches without a collect: the first 63 superseded tables fill the retired ring.
    h.publish(make(next++));
    h.acquire();
    for (int i = 0; i < 66; ++i) {
      h.publish(make(next++));
      h.acquire();
    }
    // 66 superseded tables: 63 handed back, 3 stuck in `owned`.
    h.collect();
    EXPECT_EQ(ledger.freed.size(), 63u);
    for (int i = 1; i <= 63; ++i) EXPECT_EQ(ledger.freed.count(i), 1u) << i;
    EXPECT_EQ(h.ownedCount(), 4u);  // three stuck and the current one
    EXPECT_EQ(h.acquire()->id, 67);
  }
  EXPECT_EQ(ledger.live, 0);
  EXPECT_EQ(ledger.freed.size(), 67u);
  for (int i = 1; i <= 67; ++i) EXPECT_EQ(ledger.freed.count(i), 1u) << i;
}

TEST_F(HandoverTest, DestructionFreesPendingOwnedAndCurrentExactlyOnce) {
  {
    Handover<Counted> h(make(0));
    for (int i = 1; i <= 20; ++i) h.publish(make(i));  // 15 in the ring, one pending
    h.acquire();                                       // current 15, 0..14 handed back
    h.publish(make(21));  // ring has room after acquire? no collect yet
  }
  EXPECT_EQ(ledger.live, 0);
  for (int i = 0; i <= 21; ++i) {
    bool const displaced = i >= 16 && i <= 20;  // pending tables replaced by a newer one
    EXPECT_EQ(ledger.freed.count(i), 1u) << i << (displaced ? " (displaced)" : "");
  }
}

TEST_F(HandoverTest, LatestFollowsPendingThenTheLastHandedOver) {
  Handover<Counted> h;
  h.publish(make(1));
  EXPECT_EQ(h.latest()->id, 1);
  for (int i = 2; i <= 16; ++i) h.publish(make(i));
  EXPECT_EQ(h.latest()->id, 16);  // pending
  h.acquire();
  h.collect();
  EXPECT_FALSE(h.hasPending());
  EXPECT_EQ(h.latest()->id, 16);
}

}  // namespace
}  // namespace tarnel::audio
