#include "pagestore/page_buf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "pagestore/page_layout.h"

namespace quarvel::atree {
namespace {

// The process's anonymous resident memory, in bytes.
std::size_t RssAnonBytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "RssAnon:") {
      std::size_t kib = 0;
      in >> kib;
      return kib << 10;
    }
    in.ignore(1 << 12, '\n');
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

TEST(PageBufTest, ZeroedIsZeroEvenWhereAnEarlierBufferWrote) {
  for (std::size_t size : {std::size_t{100}, IndexPageSize, DataPageSize, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      std::vector<PageBuf> bufs;
      for (int i = 0; i < 8; ++i) {
        bufs.push_back(PageBuf::Zeroed(size));
        const PageBuf& b = bufs.back();
        ASSERT_EQ(b.size(), size);
        ASSERT_TRUE(std::all_of(b.data(), b.data() + size, [](std::uint8_t x) { return x == 0; }));
        std::memset(b.data(), 0xAB, size);  // dirty, for the next round's buffers
      }
    }
  }
}

// A bounded cache filled in turn by one thread after another, each kept
// alive, as pages are made by the appending threads and then by the fetches
// that read them while the cache forgets the oldest. Every thread also keeps
// a small object per page, as the server's threads keep their own small state
// between the pages. The pages a later thread makes must reuse the memory of the pages
// the earlier threads made and the cache let go: the process grows by about
// one budget, not by one budget per thread.
TEST(PageBufTest, PagesLetGoOnOneThreadAreReusedByAnother) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow of every thread's memory says nothing of the pages'";
#endif
  constexpr std::size_t kBudgetPages = 2048;  // 16 MiB of data pages
  constexpr int kThreads = 4;
  std::deque<PageBuf> cache;
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(kThreads);
  // Made before any thread starts, which then only reads the two lists.
  std::vector<std::unique_ptr<std::binary_semaphore>> done, exit;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(std::make_unique<std::binary_semaphore>(0));
    exit.push_back(std::make_unique<std::binary_semaphore>(0));
  }
  std::vector<std::jthread> threads;
  std::size_t after_first = 0;
  for (int t = 0; t < kThreads; ++t) {
    // Only one thread runs at a time (the semaphores order them), so the
    // cache needs no lock. Each waits for the end of the test before it
    // exits: an ended thread's allocator arena goes to the next thread made.
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 2 * kBudgetPages; ++i) {
        cache.push_back(PageBuf::Zeroed(DataPageSize));
        std::memset(cache.back().data(), 1, DataPageSize);
        kept[t].push_back(std::make_unique<char[]>(64));
        if (cache.size() > kBudgetPages) cache.pop_front();
      }
      done[t]->release();
      exit[t]->acquire();
    });
    done[t]->acquire();
    if (t == 0) after_first = RssAnonBytes();
  }
  const std::size_t after_all = RssAnonBytes();
  for (auto& e : exit) e->release();
  threads.clear();
  EXPECT_LT(after_all, after_first + kBudgetPages * DataPageSize / 2)
      << "grew by " << ((after_all - std::min(after_all, after_first)) >> 20) << " MiB after the first "
      << ((kBudgetPages * DataPageSize) >> 20) << " MiB budget was full";
}

}  // namespace
}  // namespace quarvel::atree
