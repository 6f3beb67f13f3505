// Writes the seed corpora of the fuzz targets, each made by the project's own
// encoders (record codecs, snapshot and REDO writers, the chunk compressors,
// the free list), into <dir>/<target>/. The committed fuzz/corpus/ was made
// by `make_seed_corpus fuzz/corpus`; rerun it after a format change.
//   make_seed_corpus DIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "durability/metric.h"
#include "durability/snapshot.h"
#include "durability/txlog_records.h"
#include "foundation/bin.h"
#include "pagestore/atree.h"
#include "pagestore/freelist.h"
#include "pagestore/page_layout.h"
#include "pagestore/redo_writer.h"
#include "platform/crc32.h"
#include "platform/fs.h"

namespace {

using namespace quarvel;
using Bytes = std::vector<std::uint8_t>;

// Set once in main before the first seed function runs; Put and the scratch directories build
// their paths on it.
std::string g_dir;

// Creates the target's directory on demand. A failed write ends the whole program with status 1,
// so a corpus that was cut short isn't taken for a finished one.
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::FileSystem& fsys = fs::DefaultFileSystem();
  const std::string dir = fs::JoinPath(g_dir, target);
  if (!fsys.MkdirAll(dir) || !fs::WriteFileSynced(fsys, fs::JoinPath(dir, name), bytes)) {
    std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
}

// Many fuzz targets read options from the first input byte; this puts that byte in front of an
// otherwise untouched encoding.
Bytes Prefixed(std::uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void U8(Bytes& b, std::uint8_t v) { b.push_back(v); }
// The multi-byte helpers go through bin, so the seeds get the same byte order as the decoders that
// read with it.
void U16(Bytes& b, std::uint16_t v) {
  std::uint8_t p[2];
  bin::PutUint16(p, v);
  b.insert(b.end(), p, p + 2);
}
void U32(Bytes& b, std::uint32_t v) {
  std::uint8_t p[4];
  bin::PutUint32(p, v);
  b.insert(b.end(), p, p + 4);
}
void F64(Bytes& b, double v) {
  std::uint8_t p[8];
  bin::PutFloat64(p, v);
  b.insert(b.end(), p, p + 8);
}

// A metric with n measures, every 60 s from t0, values v0 + i * step.
std::unique_ptr<database::_metric> Filled(MetricType type, std::uint8_t digits, int n, double v0,
                                          double step) {
  auto m = std::make_unique<database::_metric>(type, digits);
  std::uint32_t t = 1700000000;
  // n is an upper limit: the loop stops at the first measure the metric can't store or that no
  // longer fits, so the page is never appended to past its room.
  for (int i = 0; i < n; ++i) {
    const double v = v0 + i * step;
    if (!m->CanStore(v) || !m->Fits(t, v)) break;
    m->AppendMeasure(t, v);
    // The gaps cycle through 60, 61 and 62 seconds, so the offsets from the start run 0, 60, 121,
    // 183, 243 and the timestamp chunk doesn't see one constant interval.
    t += 60 + static_cast<std::uint32_t>(i % 3);
  }
  return m;
}

// size is the compressor's own count of bytes in use, so nothing of the buffer beyond the encoded
// data is copied.
Bytes ChunkBytes(const conbuf::ContinuousBuffer& buf, int size) {
  Bytes out;
  for (int i = 0; i < size; ++i) out.push_back(buf.GetByte(i));
  return out;
}

// A data page as the page store writes it: timestamps chunk, values chunk,
// the two sizes, the previous page, and its checksum.
Bytes DataPage(const database::_metric& m, std::uint32_t prev) {
  // Starting from zeros gives the unused space between the values chunk and the trailing fields a
  // fixed content, which the checksum also covers.
  Bytes page(atree::DataPageSize, 0);
  Bytes ts = ChunkBytes(m.page().timestampsBuf(), m.page().timestamps.Size());
  Bytes vs = ChunkBytes(m.page().valuesBuf(), m.page().values->Size());
  std::copy(ts.begin(), ts.end(), page.begin());
  // The values start right where the timestamps end. The two stored sizes are what lets a reader
  // find the border.
  std::copy(vs.begin(), vs.end(), page.begin() + static_cast<std::ptrdiff_t>(ts.size()));
  bin::PutUint16(page.data() + atree::timestampsSizeIdx, static_cast<std::uint16_t>(ts.size()));
  bin::PutUint16(page.data() + atree::valuesSizeIdx, static_cast<std::uint16_t>(vs.size()));
  bin::PutUint32(page.data() + atree::prevPageIdx, prev);
  // Must come last: the checksum covers the bytes before its own offset, so a later change there
  // would make it wrong.
  bin::PutUint32(page.data() + atree::dataCRC32Idx,
                 Crc32(std::span<const std::uint8_t>(page.data(), atree::dataCRC32Idx)));
  return page;
}

void ChunkSeeds() {
  struct Case {
    MetricType type;
    std::uint8_t digits;
    int n;
    double v0, step;
  };
  // The cases vary type, digits, length and slope: the 3000-measure case rises by one from a
  // negative value, and the last repeats zero throughout.
  const Case cases[] = {
      {MetricType::Instant, 2, 40, 20.5, 0.25},
      {MetricType::Instant, 0, 3000, -5, 1},
      {MetricType::Cumulative, 3, 200, 1000, 0.125},
      {MetricType::Cumulative, 7, 50, 0, 0},
  };
  int k = 0;
  for (const Case& c : cases) {
    auto m = Filled(c.type, c.digits, c.n, c.v0, c.step);
    // Bit 0 is the type, the digits start at bit 1, 0x10 marks a second page and the case number
    // starts at bit 5. For k = 3 (cumulative, 7 digits) that is 1 + 14 + 16 + 96 = 127. Digits
    // above 7 would run into the 0x10 bit, and k above 7 would not fit the byte.
    const std::uint8_t sel =
        static_cast<std::uint8_t>((c.type == MetricType::Cumulative ? 1 : 0) | (c.digits << 1) |
                                  (k % 2 ? 0x10 : 0) | (k << 5));
    Bytes in{sel};
    // Odd cases link to page 2, which is appended below; even cases store 0, as the last page of a
    // chain does.
    Bytes p1 = DataPage(*m, k % 2 ? 2 : 0);
    in.insert(in.end(), p1.begin(), p1.end());
    if (k % 2) {  // a second page the first one links to
      // The older page asks for about half as many measures (50 gives 26) and starts from lower
      // values: 0 for a cumulative metric, 100 less for an instant one.
      auto older = Filled(c.type, c.digits, c.n / 2 + 1,
                          c.type == MetricType::Cumulative ? 0 : c.v0 - 100, c.step);
      Bytes p2 = DataPage(*older, 0);
      in.insert(in.end(), p2.begin(), p2.end());
    }
    // k moves on only here, after the selector, the link and the second page have all used the
    // same value.
    Put("chunk_decoder", "page-" + std::to_string(k++), in);
  }
}

// Layout: body length, checksum, LSN, body. The length counts the body alone, while the checksum
// covers LSN and body, so a 10-byte body makes a 22-byte packet whose length field says 10.
Bytes Packet(const Bytes& body, std::uint32_t lsn) {
  Bytes out;
  U32(out, static_cast<std::uint32_t>(body.size()));
  Bytes covered;
  U32(covered, lsn);
  covered.insert(covered.end(), body.begin(), body.end());
  U32(out, Crc32(covered));
  out.insert(out.end(), covered.begin(), covered.end());
  return out;
}

void ChangesSeeds() {
  using namespace txlog;
  Bytes b1, b2, b3;
  // The metric is added before the records that refer to it, so the log makes sense when read in
  // order.
  AppendEncoded(b1, AddedMetric{42, MetricType::Instant, 2});
  AppendEncoded(b1, AppendedMeasure{42, 1700000000, 20.5});
  AppendEncoded(b2, AppendedMeasures{42, {{1700000060, 21}, {1700000120, 21.25}}});
  AppendEncoded(b2, AppendedMeasureWithOverflow{42, 1700000180, 22, true, 5, true, 9, {3, 4}});
  AppendEncoded(b3, DeletedMeasures{42, {5, 6}, {9}});
  AppendEncoded(b3, DeletedMetric{42, {7}, {3, 4}});
  AppendEncoded(b3, AddedMetric{43, MetricType::Cumulative, 0});
  Bytes file;
  // Packets are numbered 1, 2, 3 without gaps, in the order they stand in the file.
  std::uint32_t lsn = 1;
  for (const Bytes* b : {&b1, &b2, &b3}) {
    Bytes p = Packet(*b, lsn++);
    file.insert(file.end(), p.begin(), p.end());
  }
  Put("changes_reader", "whole-strict", Prefixed(0, file));
  Put("changes_reader", "whole-torn-allowed", Prefixed(1, file));
  // Dropping five bytes damages the last packet only: its length still announces the full body,
  // while the two packets before it stay whole.
  Bytes torn(file.begin(), file.end() - 5);
  Put("changes_reader", "torn-tail", Prefixed(1, torn));
  Bytes zeros = file;
  // 24 zero bytes are the size of two packet headers, each with length, checksum and LSN all zero.
  zeros.resize(zeros.size() + 24, 0);
  Put("changes_reader", "zero-tail-small-buffer", Prefixed(5, zeros));
  // The framed form: 16-bit body length, body.
  Bytes framed;
  for (const Bytes* b : {&b1, &b2, &b3}) {
    // This form has neither checksum nor LSN, and a body must stay below 65536 bytes for its
    // length to fit.
    U16(framed, static_cast<std::uint16_t>(b->size()));
    framed.insert(framed.end(), b->begin(), b->end());
  }
  Put("changes_reader", "framed", Prefixed(2, framed));
  Put("changes_reader", "framed-torn-allowed", Prefixed(3, framed));
}

void FreeListSeeds() {
  freelist::FreeList list;
  std::vector<std::uint32_t> pages = {1, 5, 9};
  Put("freelist_restore", "empty", *list.Serialize());
  // The list keeps growing between the seeds: clearing the vector below does not clear the list,
  // so the last seed still holds pages 1, 5 and 9.
  list.AddPages(pages);
  Put("freelist_restore", "array", *list.Serialize());
  pages.clear();
  // 4500 even page numbers, no two adjacent, followed by 400 consecutive ones. With the first
  // three pages they lie in three separate ranges of 65536 numbers.
  for (std::uint32_t n = 65536; n < 65536 + 9000; n += 2) pages.push_back(n);
  for (std::uint32_t n = 200000; n < 200400; ++n) pages.push_back(n);
  list.AddPages(pages);
  Put("freelist_restore", "bitmap-and-run", *list.Serialize());
}

void SnapshotSeeds() {
  fs::FileSystem& fsys = fs::DefaultFileSystem();
  const std::string tmp = fs::JoinPath(g_dir, ".snapshot-scratch");
  (void)fsys.MkdirAll(tmp);
  database::MetricTable metrics;
  freelist::FreeList data, index;
  // Captures the table and lists by reference, so each call dumps their state at that moment. Both
  // calls use the same file name, hence the bytes are read back before the next dump.
  auto write = [&](const std::string& name) {
    database::SnapshotState st{&metrics, &data, &index};
    if (!database::dumpSnapshotFile(fsys, tmp, 3, st)) std::exit(1);
    auto bytes = fsys.ReadFile(database::JoinSnapshotFileName(tmp, 3));
    if (!bytes) std::exit(1);
    // Prefix 0 leaves the loader target's checksum repair off, so the writer's own checksum is
    // what gets verified.
    Put("snapshot_loader", name, Prefixed(0, *bytes));
  };
  write("empty");
  metrics[1] = Filled(MetricType::Instant, 2, 30, 20.5, 0.25);
  // Pages 4 and 6 are in neither free list below, so the snapshot doesn't call a page both used
  // and free.
  metrics[1]->root_page_no = 4;
  metrics[1]->last_page_no = 6;
  // A metric without any measure, between two that have some.
  metrics[2] = std::make_unique<database::_metric>(MetricType::Cumulative, 0);
  metrics[3] = Filled(MetricType::Cumulative, 3, 100, 10, 0.5);
  std::vector<std::uint32_t> freeData = {2, 3, 8}, freeIndex = {5};
  data.AddPages(freeData);
  index.AddPages(freeIndex);
  write("three-metrics");
  (void)fsys.Remove(database::JoinSnapshotFileName(tmp, 3));
  (void)fsys.Remove(tmp);
}

void RedoSeeds() {
  fs::FileSystem& fsys = fs::DefaultFileSystem();
  const std::string tmp = fs::JoinPath(g_dir, ".redo-scratch");
  (void)fsys.MkdirAll(tmp);
  // Round 1 gives a data page not marked as reused and one index page; round 2 a reused one and
  // two index pages.
  for (int k = 1; k <= 2; ++k) {
    auto m = Filled(MetricType::Instant, 1, 50, 3, 0.5);
    Bytes page = DataPage(*m, 7);
    redo::WriterOptions opts;
    opts.dir = tmp;
    opts.metric_id = 42;
    opts.timestamp = 1700009999;
    opts.value = 4.5;
    opts.is_data_page_reused = k == 2;
    opts.data_page_no = 8;
    opts.page = atree::PageBuf::Zeroed(atree::DataPageSize);
    std::copy(page.begin(), page.end(), opts.page.data());
    auto w = redo::NewWriter(opts);
    if (!w) std::exit(1);
    for (int i = 0; i < k; ++i) {
      auto ip = atree::PageBuf::Zeroed(atree::IndexPageSize);
      // Only the first byte differs from zero, enough to tell the pages apart; their content is
      // not a real index node.
      ip.data()[0] = static_cast<std::uint8_t>(i + 1);
      // Page numbers run from 3. The last argument is 2 only for the second page of round 2, and 0
      // otherwise.
      if (!(*w)->AppendIndexPage(static_cast<std::uint32_t>(3 + i), ip,
                                 static_cast<std::uint8_t>(i == k - 1 && k == 2 ? 2 : 0))) {
        std::exit(1);
      }
    }
    // The writer is closed before the file is read back, so that the seed holds the finished file.
    if (!(*w)->Close()) std::exit(1);
    auto bytes = fsys.ReadFile(redo::JoinREDOFileName(tmp, 42));
    if (!bytes) std::exit(1);
    Put("redo_reader", "pages-" + std::to_string(k), Prefixed(0, *bytes));
    (void)fsys.Remove(redo::JoinREDOFileName(tmp, 42));
  }
  (void)fsys.Remove(tmp);
}

void AdvisorSeeds() {
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // Without a "--" line there are no verdicts, and the target then counts each check as verified.
  Put("recovery_advisor", "fresh", text("1.changes\n"));
  Put("recovery_advisor", "pair", text("3.changes\n3.snapshot\ntest.data\ntest.index\n"));
  // The first snapshot check meets an error and the second one passes, which leads the advisor
  // past its first choice.
  Put("recovery_advisor", "switch",
      text("3.changes\n3.snapshot\n4.changes\n4.snapshot\nsnapshot-5.tmp\n--\n\x02\x00"));
  // The single verdict rejects the first snapshot checked; a second check has no byte and so
  // passes.
  Put("recovery_advisor", "fallback",
      text("6.changes\n7.changes\n7.snapshot\n6.snapshot\ntorn-tail-of-log-7-at-96.bin\n--\n\x01"));
  Put("recovery_advisor", "odd-names", text("007.changes\nx7.snapshot.old\nd:8.changes\n"));
}

void ConnectionSeeds() {
  // Each seed: the read-size byte, then requests back to back.
  Bytes add, appends, lists, mixed;
  U8(add, 0);
  U8(add, 6), U32(add, 42), U8(add, 2), U8(add, 2);  // AddMetric instant, 2 digits
  U8(add, 5), U32(add, 42);                          // GetMetric
  Put("connection", "add-get", add);

  // Copying keeps the read-size byte and the request that adds metric 42, which the appends need.
  // The later seeds extend this one in the same way.
  appends = add;
  for (int i = 0; i < 3; ++i) {  // AppendMeasure
    U8(appends, 10), U32(appends, 42), U32(appends, 1700000000 + 60 * i), F64(appends, 20 + i);
  }
  // The count must match the entries written by the loop after it, or the requests that follow
  // would be split at the wrong bytes. Times go on from the single appends, at 180, 240 and 300
  // seconds.
  U8(appends, 11), U32(appends, 42), U16(appends, 3);  // AppendMeasures
  for (int i = 3; i < 6; ++i) U32(appends, 1700000000 + 60 * i), F64(appends, 20.25 * i);
  U8(appends, 6), U32(appends, 43), U8(appends, 1), U8(appends, 0);  // a cumulative metric
  U8(appends, 11), U32(appends, 43), U16(appends, 2);
  U32(appends, 1700000000), F64(appends, 5);
  U32(appends, 1700003600), F64(appends, 9);
  Put("connection", "appends", appends);

  lists = appends;
  U8(lists, 8), U32(lists, 42);   // ListAllInstantMeasures
  U8(lists, 88), U32(lists, 43);  // ListAllCumulativeMeasures
  // From 0 to the largest 32-bit time, so the range leaves out no measure.
  U8(lists, 3), U32(lists, 42), U32(lists, 0), U32(lists, 0xffffffff), U8(lists, 0);
  U8(lists, 33), U32(lists, 43), U32(lists, 0), U32(lists, 0xffffffff), U8(lists, 3);
  // The range encloses all measures appended above and is 100000 seconds long, more than one day.
  // The instant request has one byte more than the cumulative one, since only it names aggregates.
  U8(lists, 4), U32(lists, 42), U32(lists, 1699990000), U32(lists, 1700090000), U8(lists, 1),
      U8(lists, 7), U8(lists, 0), U8(lists, 0);
  U8(lists, 44), U32(lists, 43), U32(lists, 1699990000), U32(lists, 1700090000), U8(lists, 2),
      U8(lists, 0), U8(lists, 0);
  // Metric 44 was never added, so the request mixes known and unknown identifiers.
  U8(lists, 2), U16(lists, 3), U32(lists, 42), U32(lists, 43), U32(lists, 44);  // current values
  Put("connection", "lists", lists);

  mixed = appends;
  mixed[0] = 0x80 | 6;                                   // reads of 7 bytes
  // The time lies between the stored measures at 60 and 120 seconds.
  U8(mixed, 1), U32(mixed, 42), U32(mixed, 1700000100);  // DeleteMeasures
  U8(mixed, 12), U32(mixed, 43);                         // DeleteMetric
  U8(mixed, 9), U32(mixed, 42);                          // the reserved type
  Put("connection", "deletes-slow-reads", mixed);

  // A batch that overflows a page.
  Bytes big;
  U8(big, 0);
  U8(big, 6), U32(big, 50), U8(big, 2), U8(big, 0);
  U8(big, 11), U32(big, 50), U16(big, 3000);
  // The values jump about within 0 to 999 (0, 919, 838, 757), all whole numbers since the metric
  // has no fraction digits. The largest product, 2999 * 7919, still fits an int.
  for (int i = 0; i < 3000; ++i) U32(big, 1600000000 + 10 * i), F64(big, (i * 7919) % 1000);
  U8(big, 8), U32(big, 50);
  Put("connection", "page-overflow", big);
}

void ClientSeeds() {
  Bytes b;
  // call picks the client call under test; resp is the whole answer the client will read for it.
  auto put = [&](int call, const Bytes& resp, const std::string& name) {
    Put("client_reader", name, Prefixed(static_cast<std::uint8_t>(call), resp));
  };
  put(0, {0xfc}, "success");
  put(0, {0xfd, 0x02, 0x00}, "error-duplicate");
  b = {0xfb};
  // Six bytes after the code, as GetMetric reads them: identifier, type, fraction digits.
  U32(b, 7), U8(b, 2), U8(b, 2);
  put(1, b, "value");
  put(1, {0xfd, 0x01, 0x00}, "no-metric");
  // A stream is a part code, a 32-bit record count, that many records, and 0xfe at the end.
  b = {0xff};
  U32(b, 2);
  U32(b, 1700000060), F64(b, 2.5), U32(b, 1700000000), F64(b, 1.5);
  U8(b, 0xfe);
  put(5, b, "instant-stream");
  b = {0xff};
  U32(b, 1), U32(b, 1700000000), F64(b, 3), F64(b, 10);
  // A part that announces no records is legal: the reader decodes nothing and goes on to the next
  // code.
  U8(b, 0xff), U32(b, 0), U8(b, 0xfe);
  put(7, b, "cumulative-stream");
  b = {0xff};
  // Three timestamps, then three values; the cumulative period further down has only two values.
  U32(b, 1), U32(b, 1700000000), U32(b, 1700000000), U32(b, 1700003599), F64(b, 1), F64(b, 2),
      F64(b, 1.5);
  U8(b, 0xfe);
  put(9, b, "instant-periods");
  b = {0xff};
  U32(b, 1), U32(b, 1700000000), U32(b, 1700000000), U32(b, 1700086399), F64(b, 5), F64(b, 4);
  U8(b, 0xfe);
  put(10, b, "cumulative-periods");
  b = {0xff};
  U32(b, 2), U32(b, 1), U32(b, 1700000000), F64(b, 1), U32(b, 3), U32(b, 1700000000), F64(b, 3);
  U8(b, 0xfe);
  put(11, b, "current-values");
  b = {0xfb};
  U32(b, 7), U8(b, 2), U8(b, 2);
  // The second answer follows the first in the same input, so the first call must consume exactly
  // its own bytes for the second to start at the right code.
  U8(b, 0xff), U32(b, 1), U32(b, 1700000000), F64(b, 1), U8(b, 0xfe);
  put(13, b, "two-calls");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seed_corpus DIR\n");
    return 2;
  }
  // Has to precede the seed functions, which can run in any order as each writes to its own target
  // directory.
  g_dir = argv[1];
  ChunkSeeds();
  ChangesSeeds();
  FreeListSeeds();
  SnapshotSeeds();
  RedoSeeds();
  AdvisorSeeds();
  ConnectionSeeds();
  ClientSeeds();
  return 0;
}
