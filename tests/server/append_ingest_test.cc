// The ingest load program against the real server: a saved workload file loads
// the same measures as the generator it came from, in batches and as single
// appends, and the metrics file it writes describes what was loaded.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <quarvel/client.h>

#include "server/append_testing.h"
#include "testutil/server_process.h"
#include "tools/metrics_info.h"

namespace quarvel::database {
namespace {

using testutil::ChildProcess;
using testutil::ServerProcess;

TEST(AppendIngest, WorkloadFileLoadsInBatchesAndSingleAppends) {
  const std::string ingest = testutil::BinPath("ingest");
  if (!std::filesystem::exists(ingest)) GTEST_SKIP() << "built without the load programs";
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server) << ServerProcess::LastError();
  const std::string dir = testutil::MakeTempDir("ingest");
  const std::string file = dir + "/w.tswl";

  auto run = [&](std::vector<std::string> args) {
    ChildProcess::Options opts;
    opts.binary = ingest;
    opts.args = std::move(args);
    return testutil::RunProgram(opts);
  };
  const std::vector<std::string> plan = {"--metrics", "4",     "--measures", "1000", "--first-id",
                                         "10",        "--interval", "7", "--end", "1700000000"};
  std::vector<std::string> save = {"--save-workload", file};
  save.insert(save.end(), plan.begin(), plan.end());
  auto saved = run(save);
  ASSERT_EQ(saved.status, 0) << saved.err;
  // 40-byte header, then per metric a 20-byte head and 8 bytes per measure.
  EXPECT_EQ(std::filesystem::file_size(file), 40u + 4 * (20u + 8 * 1000));

  // The generator in batches into one server, the file it wrote as single
  // appends into another: both must store the same measures.
  std::map<MetricID, std::vector<Measure>> first;
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile);
    auto s = fromFile ? ServerProcess::Start() : std::move(server);
    ASSERT_TRUE(s) << ServerProcess::LastError();
    const std::string info = dir + (fromFile ? "/file.json" : "/generated.json");
    std::vector<std::string> args = {"--addr", s->addr(), "--connections", "3",
                                     "--metrics-info", info};
    if (fromFile) {
      args.insert(args.end(), {"--workload", file, "--batch", "1"});
    } else {
      args.insert(args.end(), plan.begin(), plan.end());
      args.insert(args.end(), {"--batch", "1000"});
    }
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The last line carries the acknowledged rate.
    std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("ingest: ") && last.ends_with(" measures/s\n")) << last;
    EXPECT_NE(r.out.find("acknowledged: 4000 of 4000 measures"), std::string::npos) << r.out;

    auto infos = pummel::ReadMetricsInfo(info);
    ASSERT_TRUE(infos) << infos.error().message();
    ASSERT_EQ(infos->size(), 4u);
    auto conn = client::Connection::Connect(s->addr());
    ASSERT_TRUE(conn);
    for (const pummel::MetricInfo& mi : *infos) {
      EXPECT_EQ(mi.qty, 1000);
      EXPECT_EQ(mi.until, 1700000000);
      EXPECT_EQ(mi.since, 1700000000 - 999 * 7);
      const MetricType type = mi.metric_type;
      std::vector<Measure> ms = testing::ListAll(*conn, mi.metric_id, type);
      ASSERT_EQ(ms.size(), 1000u);
      EXPECT_EQ(ms.front().timestamp, mi.since);
      EXPECT_EQ(ms.back().timestamp, mi.until);
      if (fromFile) {
        EXPECT_EQ(ms, first[mi.metric_id]) << mi.metric_id;
      } else {
        first[mi.metric_id] = std::move(ms);
      }
    }
    EXPECT_EQ(s->Stop(), 0);
  }
}

}  // namespace
}  // namespace quarvel::database
