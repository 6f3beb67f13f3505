// Helpers of the append tests, which drive the real server binary.
//
// Single appends have no client call, so AppendOne speaks the wire protocol
// itself. StoredMeasures reads back what a stopped server left in its
// directory, without the server: the changes files give every logged measure
// of a metric in log order (= application order), and the page files, read
// through the Atree and the backward cursor from the metric's last data page,
// give what went to disk. The in-memory page holds exactly the logged measures
// from the last overflow record on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "durability/txlog_reader.h"
#include "foundation/bin.h"
#include "foundation/quarvel.h"
#include "pagestore/atree.h"
#include "pagestore/atree_data_pages.h"
#include "pagestore/cursor.h"
#include "pagestore/freelist.h"
#include "platform/net.h"
#include "protocol/proto.h"
#include <quarvel/client.h>

namespace quarvel::database::testing {

// Reads one code answer: 0 for success, else the error code; -1 when the
// connection failed or the answer has another form.
inline int ReadAnswer(net::Socket& conn) {
  std::array<std::uint8_t, 3> resp{};
  auto readFull = [&](std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
      IoResult r = conn.Read(buf.subspan(got));
      if (r.n > 0) got += static_cast<std::size_t>(r.n);
      if (r.err && got < buf.size()) return false;
    }
    return true;
  };
  if (!readFull(std::span(resp).first(1))) return -1;
  if (resp[0] == proto::ByteOf(proto::ResponseCode::Success)) return 0;
  if (resp[0] != proto::ByteOf(proto::ResponseCode::Error) ||
      !readFull(std::span(resp).subspan(1, 2)))
    return -1;
  return bin::GetUint16(&resp[1]);
}

// Sends one TypeAppendMeasure request and returns the answer: 0 for success,
// else the error code; -1 when the connection failed.
inline int AppendOne(net::Socket& conn, MetricID id, Timestamp t, double v) {
  auto req = proto::EncodeAppendMeasureReq({id, t, v});
  if (!conn.WriteAll(req)) return -1;
  return ReadAnswer(conn);
}

struct Stored {
  std::vector<Measure> logged;   // in log order
  std::vector<Measure> on_disk;  // oldest first
  std::size_t page_start = 0;    // index in logged of the in-memory page's first measure
  std::size_t overflows = 0;     // overflow records of the metric
  std::size_t redo_files = 0;    // REDO files left in the directory
};

// What the stopped server in dir holds for the metric.
inline Stored StoredMeasures(const std::string& dir, const std::string& databaseName,
                             MetricID id, MetricType type, std::uint8_t fracDigits) {
  Stored out;
  std::map<long, std::string> changes;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".changes")) changes[std::stol(name)] = e.path().string();
    if (name.ends_with(".redo")) ++out.redo_files;
  }
  PageNo rootPageNo = 0;
  PageNo lastPageNo = 0;
  for (const auto& [n, path] : changes) {
    auto reader = txlog::NewReader({.FileName = path, .BufferSize = 1 << 16});
    EXPECT_TRUE(reader) << reader.error().message();
    if (!reader) return out;
    for (;;) {
      auto packet = (*reader)->ReadPacket();
      EXPECT_TRUE(packet) << path << ": " << packet.error().message();
      if (!packet || packet->Done) break;
      for (const txlog::LogRecord& rec : packet->Records) {
        if (auto* r = std::get_if<txlog::AppendedMeasure>(&rec); r && r->MetricID == id) {
          out.logged.push_back({r->Timestamp, r->Value});
        } else if (auto* r = std::get_if<txlog::AppendedMeasures>(&rec); r && r->MetricID == id) {
          out.logged.insert(out.logged.end(), r->Measures.begin(), r->Measures.end());
        } else if (auto* r = std::get_if<txlog::AppendedMeasureWithOverflow>(&rec);
                   r && r->MetricID == id) {
          out.page_start = out.logged.size();
          out.logged.push_back({r->Timestamp, r->Value});
          if (r->IsRootChanged) rootPageNo = r->RootPageNo;
          lastPageNo = r->DataPageNo;
          ++out.overflows;
        }
      }
    }
    (void)(*reader)->Close();
  }
  if (lastPageNo == 0) return out;
  EXPECT_NE(rootPageNo, 0u);

  freelist::FreeList dataFree, indexFree;
  atree::Options opts;
  opts.dir = dir;
  opts.redo_dir = dir;
  opts.database_name = databaseName;
  opts.data_free_list = &dataFree;
  opts.index_free_list = &indexFree;
  auto tree = atree::Atree::New(opts);
  EXPECT_TRUE(tree) << tree.error().message();
  if (!tree) return out;
  (*tree)->Run();
  atree::AtreeDataPages pages(**tree);
  auto page = pages.FetchDataPage(lastPageNo);
  EXPECT_TRUE(page) << page.error().message();
  if (!page) return out;
  auto cursor = atree::NewBackwardCursor({.MetricType = type,
                                          .FracDigits = fracDigits,
                                          .PageNo = lastPageNo,
                                          .PageData = std::move(*page),
                                          .Atree = &pages});
  EXPECT_TRUE(cursor) << cursor.error().message();
  if (!cursor) return out;
  for (;;) {
    auto m = cursor->Prev();
    EXPECT_TRUE(m) << m.error().message();
    if (!m || m->done) break;
    out.on_disk.push_back({m->timestamp, m->value});
  }
  cursor->Close();
  std::reverse(out.on_disk.begin(), out.on_disk.end());
  // The page found through the tree's search holds the oldest measure too.
  if (!out.on_disk.empty()) {
    auto first = pages.FindDataPage(rootPageNo, out.on_disk.front().timestamp);
    EXPECT_TRUE(first) << first.error().message();
  }
  return out;
}

// Expects the stored data of a metric to be exactly `want` (oldest first):
// strictly increasing timestamps in log order, the pages holding every logged
// measure before the in-memory page, no REDO file left.
inline void ExpectStored(const Stored& s, const std::vector<Measure>& want) {
  EXPECT_EQ(s.redo_files, 0u);
  EXPECT_EQ(s.logged, want);
  for (std::size_t i = 1; i < s.logged.size(); ++i) {
    ASSERT_LT(s.logged[i - 1].timestamp, s.logged[i].timestamp) << "log position " << i;
  }
  std::vector<Measure> before(s.logged.begin(),
                              s.logged.begin() + static_cast<std::ptrdiff_t>(s.page_start));
  EXPECT_EQ(s.on_disk, before);
}

// Every measure of the metric as the server lists it, oldest first (the
// listings run newest first).
inline std::vector<Measure> ListAll(client::Connection& conn, MetricID id, MetricType type) {
  std::vector<Measure> out;
  if (type == MetricType::Instant) {
    auto ms = conn.ListAllInstantMeasures(id);
    EXPECT_TRUE(ms) << ms.error().Text();
    if (ms) for (const auto& m : *ms) out.push_back({m.timestamp, m.value});
  } else {
    auto ms = conn.ListAllCumulativeMeasures(id);
    EXPECT_TRUE(ms) << ms.error().Text();
    if (ms) for (const auto& m : *ms) out.push_back({m.timestamp, m.value});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace quarvel::database::testing
