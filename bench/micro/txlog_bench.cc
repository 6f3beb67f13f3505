// The log writer alone: durable records per second and syncs per second with
// 1, 16 and 256 callers, each handing in one AppendedMeasure at a time and
// waiting until its batch is synced and "applied" (a stand-in worker thread
// closes the handle as soon as it receives the batch, as the server's worker
// does after applying it). The changes file lives in a temporary directory on the disk
// that holds the system's temporary directory, so every sync is a real
// fdatasync. With group commit the record rate grows with the number of
// callers while the sync rate stays near what the disk allows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "durability/txlog_writer.h"
#include "platform/log.h"

namespace quarvel::txlog {
namespace {

struct Bench {
  std::string dir;
  std::shared_ptr<WaitHandle> exitCh = std::make_shared<WaitHandle>();
  std::shared_ptr<WaitGroup> waitGroup = std::make_shared<WaitGroup>();
  std::atomic<std::int64_t> batches{0};
  std::unique_ptr<Writer> writer;
  std::thread thread;

  // The stand-in worker: its own thread, fed through a queue and a wake-up.
  std::mutex mu;
  std::vector<Changes> queue;  // guarded by mu
  Signal workerSignal;
  std::thread worker;

  void work() {
    for (;;) {
      workerSignal.wait();
      std::vector<Changes> jobs;
      {
        std::lock_guard<std::mutex> lock(mu);
        jobs.swap(queue);
      }
      for (Changes& c : jobs) {
        c.WaitCh->close();
        if (c.ExitWaitGroup) {
          c.ExitWaitGroup->done();
          return;
        }
      }
    }
  }

  Bench() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "txlog-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    waitGroup->add(1);
    WriterOptions opts;
    opts.Dir = dir;
    opts.AppendToWorkerQueue = [this](Changes c) {
      batches.fetch_add(1, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> lock(mu);
        queue.push_back(std::move(c));
      }
      workerSignal.notify();
    };
    opts.ExitCh = exitCh;
    opts.WaitGroup = waitGroup;
    auto w = NewWriter(std::move(opts));
    if (!w) Fatal(w.error().message());
    writer = std::move(*w);
    worker = std::thread([this] { work(); });
    thread = std::thread([this] { writer->Run(); });
  }
  ~Bench() {
    exitCh->close();
    waitGroup->wait();
    thread.join();
    worker.join();
    std::filesystem::remove_all(dir);
  }
};

Bench* bench = nullptr;  // set up and torn down by thread 0

void BM_DurableRecords(benchmark::State& state) {
  if (state.thread_index() == 0) bench = new Bench();
  const auto id = static_cast<MetricID>(state.thread_index() + 1);
  std::int64_t batchesBefore = 0;
  Timestamp ts = 1;
  for (auto _ : state) {
    if (ts == 1 && state.thread_index() == 0) batchesBefore = bench->batches.load();
    bench->writer->WriteAppendMeasure(AppendedMeasure{id, ts++, 1.5})->wait();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    // Counters are summed over threads; only thread 0 reports the syncs.
    state.counters["syncs/s"] = benchmark::Counter(
        static_cast<double>(bench->batches.load() - batchesBefore), benchmark::Counter::kIsRate);
    delete bench;
    bench = nullptr;
  }
}
BENCHMARK(BM_DurableRecords)->Threads(1)->Threads(16)->Threads(256)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quarvel::txlog
