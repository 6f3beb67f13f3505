#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(Signal, NotificationsCoalesceIntoOneWakeUp) {
  Signal s;
  s.notify();
  s.notify();
  s.notify();
  EXPECT_TRUE(s.wait_for(0ms));
  EXPECT_FALSE(s.wait_for(10ms));
  EXPECT_FALSE(s.try_wait());
}

TEST(Signal, WakesAWaitingThread) {
  Signal s;
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    s.wait();
    woken = 1;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woken.load(), 0);
  s.notify();
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(Signal, ANotifyWhileNobodyWaitsIsNotLost) {
  // The producer may notify between the consumer's check and its wait.
  Signal s;
  std::atomic<int> produced{0};
  constexpr int kItems = 2000;
  std::thread consumer([&] {
    int seen = 0;
    while (seen < kItems) {
      s.wait();
      seen = produced.load();
    }
  });
  for (int i = 1; i <= kItems; ++i) {
    produced = i;
    s.notify();
  }
  consumer.join();  // would hang if a wake-up were lost
}

TEST(Signal, SpinningWaitTakesAWakeUpDuringOrAfterItsSpin) {
  // A notification within the spin is consumed without sleeping; one after it
  // must still wake the thread, which by then sleeps in the kernel.
  for (auto delay : {0ms, 30ms}) {
    Signal s;
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
      s.wait_spinning(5ms);
      woken = true;
    });
    std::this_thread::sleep_for(delay);
    s.notify();
    waiter.join();
    EXPECT_TRUE(woken.load());
    EXPECT_FALSE(s.try_wait()) << "the wake-up was consumed";
  }
}

TEST(WaitHandle, ClosingReleasesEveryWaiterAndLaterWaits) {
  WaitHandle h;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      h.wait();
      ++released;
    });
  }
  EXPECT_FALSE(h.wait_for(5ms));
  EXPECT_FALSE(h.closed());
  h.close();
  h.close();  // idempotent
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
  EXPECT_TRUE(h.closed());
  h.wait();  // returns at once
}

TEST(WaitHandle, NotifiesSubscribedSignalsOnClose) {
  WaitHandle exit;
  auto wake = std::make_shared<Signal>();
  exit.NotifyOnClose(wake);
  EXPECT_FALSE(wake->try_wait());
  std::thread closer([&] { exit.close(); });
  wake->wait();
  closer.join();
  auto late = std::make_shared<Signal>();
  exit.NotifyOnClose(late);  // already closed: notified at once
  EXPECT_TRUE(late->try_wait());
}

TEST(WaitHandle, EnlistedWaitersAreAllReleasedThroughOneAnother) {
  // Another thread enlists the waiters (as the worker does for an add); the
  // closer wakes only the first, the rest are woken by those already woken.
  // Sizes around the tree's levels catch a missed or doubled successor.
  for (int n : {1, 2, 3, 7, 8, 64}) {
    auto h = std::make_shared<WaitHandle>();
    std::vector<std::unique_ptr<Waiter>> slots;
    for (int i = 0; i < n; ++i) slots.push_back(std::make_unique<Waiter>());
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        slots[i]->wait();
        ++released;
      });
    }
    std::thread enlister([&] {
      for (auto& w : slots) h->Enlist(*w);
    });
    enlister.join();
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(released.load(), 0) << n;
    h->close();
    h.reset();  // the waiters do not need the handle once it has closed
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), n);
  }
}

TEST(WaitHandle, EnlistingOnAClosedHandleOrWakingDirectlyReleasesAtOnce) {
  WaitHandle h;
  h.close();
  Waiter late;
  h.Enlist(late);
  late.wait();
  Waiter direct;
  std::thread waker([&] { direct.wake(); });
  direct.wait();
  waker.join();
}

TEST(WaitGroup, WaitReturnsWhenTheCounterReachesZero) {
  WaitGroup wg;
  wg.wait();  // zero from the start
  std::atomic<int> done{0};
  wg.add(3);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      ++done;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(done.load(), 3);
  for (auto& t : workers) t.join();
}

TEST(WaitGroupDeathTest, NegativeCounterEndsTheProcess) {
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.done();
      },
      "negative WaitGroup counter");
}

TEST(OneShot, HandsTheValueAcrossThreads) {
  auto slot = std::make_unique<OneShot<std::string>>();
  EXPECT_FALSE(slot->get_for(1ms).has_value());
  std::thread writer([&] { slot->set("done"); });
  EXPECT_EQ(slot->get(), "done");
  writer.join();
}

TEST(OneShot, SpinningGetReturnsValuesSetDuringOrAfterTheSpin) {
  for (auto delay : {0ms, 30ms}) {
    OneShot<int> slot;
    std::thread writer([&] {
      std::this_thread::sleep_for(delay);
      slot.set(7);
    });
    EXPECT_EQ(slot.get_spinning(5ms), 7);
    writer.join();
  }
}

TEST(OneShot, TheWaiterMayDestroyTheSlotAtOnce) {
  // A connection thread keeps its result slot on its stack; the worker's set
  // must not touch the slot after the reader has returned.
  // Under ASan a late touch shows as a use after free.
  for (int i = 0; i < 200; ++i) {
    auto slot = std::make_unique<OneShot<int>>();
    std::thread writer([raw = slot.get(), i] { raw->set(i); });
    EXPECT_EQ(slot->get(), i);
    slot.reset();
    writer.join();
  }
}

}  // namespace
}  // namespace quarvel
