/*
 * Exercises the cancellation tree and the bounded channel, first step by step and then with many
 * threads racing. A Context passes its cancellation on to its children and wakes whoever sleeps or
 * waits on it. A Chan accepts items up to its capacity, and its waiting calls end through the
 * context they are given or through Close. The stress tests check totals after joining their
 * threads, because the order in which the threads run isn't fixed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"

namespace sw {
namespace {

TEST(Context, ChildrenFollowParents) {
  Context root = Context::Background();
  Context child = root.Child();
  Context grandchild = child.Child();
  Context sibling = root.Child();
  // Cancelling reaches down to the grandchild but neither up to the root nor across to the
  // sibling.
  child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  int called = 0;
  auto h = sibling.OnCancel([&] { called++; });
  root.Cancel();
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_EQ(called, 1);
  auto late = root.Child();
  EXPECT_TRUE(late.Cancelled());  // a child of a cancelled context starts cancelled
  // Registering on a context that is already cancelled runs the callback at once, so no
  // cancellation is missed.
  auto h2 = late.OnCancel([&] { called++; });
  EXPECT_EQ(called, 2);
}

TEST(Context, SleepAndWaitEndOnCancel) {
  Context ctx = Context::Background();
  EXPECT_TRUE(ctx.SleepFor(1ms));
  // The context is captured by value: copies share one state, so cancelling the copy ends the
  // sleep on the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(30s));
  ctx.Wait();
  // The 10 s bound lies far below the 30 s sleep, so it shows an early wake without depending on
  // exact timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  EXPECT_FALSE(ctx.SleepFor(1s));
}

// Walks a channel of two places through full, emptied, closed and drained. TrySendBatch returns
// how many items were accepted, RecvBatch takes all that is queued, and Close refuses new items
// but still hands out the old ones.
TEST(Chan, BoundedSemantics) {
  Chan<int> ch(2);
  Context ctx = Context::Background();
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped
  std::vector<int> more{4, 5};
  EXPECT_EQ(ch.TrySendBatch(more.begin(), more.end()), 0u);
  std::vector<int> got;
  ASSERT_TRUE(ch.RecvBatch(ctx, got));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(ch.TrySendBatch(more.begin(), more.end()), 2u);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(6));
  EXPECT_FALSE(ch.Send(ctx, 6));
  EXPECT_EQ(ch.Recv(), 4);  // drains after close
  EXPECT_EQ(ch.Recv(ctx), 5);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.RecvBatch(ctx, got));
}

TEST(Chan, SendWaitsForRoomAndEndsWithContext) {
  Chan<int> ch(1);
  Context ctx = Context::Background();
  ASSERT_TRUE(ch.TrySend(1));
  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ch.Recv(), 1);
  });
  EXPECT_TRUE(ch.Send(ctx, 2));  // waits until the consumer makes room
  consumer.join();
  Context sendCtx = ctx.Child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    sendCtx.Cancel();
  });
  // The 2 sent before still fills the only place, so this call can end only through its context.
  // The 3 isn't queued, as the empty channel after the next receive shows.
  EXPECT_FALSE(ch.Send(sendCtx, 3));
  canceller.join();
  Context recvCtx = ctx.Child();
  EXPECT_EQ(ch.Recv(recvCtx), 2);
  recvCtx.Cancel();
  EXPECT_EQ(ch.Recv(recvCtx), std::nullopt);
  EXPECT_EQ(ch.RecvFor(ctx, 5ms), std::nullopt);
}

// Many producers and consumers with cancellation and close racing: every item is received at most
// once, none is invented, and everything ends.
TEST(Chan, StressManyProducersConsumers) {
  for (int round = 0; round < 20; round++) {
    Chan<int64_t> ch(64);
    Context ctx = Context::Background();
    Context prodCtx = ctx.Child();
    std::atomic<int64_t> sent{0}, sentSum{0}, recvd{0}, recvdSum{0};
    std::vector<std::thread> producers, consumers;
    for (int p = 0; p < 4; p++) {
      producers.emplace_back([&, p] {
        for (int64_t i = 1; i <= 2000; i++) {
          // i stays at or below 2000, so the values of different producers can't overlap, and a
          // lost or repeated item shows in the count and the sum.
          int64_t v = p * 100000 + i;
          // Even values are dropped when the channel is full, while odd ones wait for room or
          // cancellation. Only accepted items are counted.
          bool ok = (i % 2 == 0) ? ch.TrySend(v) : ch.Send(prodCtx, v);
          if (ok) {
            sent++;
            sentSum += v;
          }
        }
      });
    }
    for (int c = 0; c < 3; c++) {
      consumers.emplace_back([&, c] {
        std::vector<int64_t> batch;
        while (true) {
          if (c == 0) {
            if (!ch.RecvBatch(ctx, batch)) break;
            for (auto v : batch) {
              recvd++;
              recvdSum += v;
            }
          } else {
            // This receive takes no context, so these consumers end only when the channel is
            // closed and empty.
            auto v = ch.Recv();
            if (!v) break;
            recvd++;
            recvdSum += *v;
          }
        }
      });
    }
    if (round % 2 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      prodCtx.Cancel();  // blocked senders give up
    }
    // The order matters: once the producers are joined no more items can come, Close then lets the
    // consumers drain the rest and stop, and the totals are compared when they are done.
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(sent.load(), recvd.load());
    EXPECT_EQ(sentSum.load(), recvdSum.load());
  }
}

TEST(Context, StressCancelRaces) {
  for (int round = 0; round < 200; round++) {
    Context root = Context::Background();
    std::vector<Context> kids;
    for (int i = 0; i < 8; i++) kids.push_back(root.Child());
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (auto& k : kids) {
      // Each thread takes its own copy of the child. A grandchild made after the cancellation
      // starts out cancelled, so Wait returns either way and all eight threads wake.
      ts.emplace_back([&woke, k] {
        Context gk = k.Child();
        gk.Wait();
        woke++;
      });
    }
    std::thread c1([&] { root.Cancel(); });
    // Child 3 may be cancelled by its parent and directly at the same moment, and its thread must
    // still be counted once.
    std::thread c2([&] { kids[3].Cancel(); });
    c1.join();
    c2.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 8);
  }
}

}  // namespace
}  // namespace sw
