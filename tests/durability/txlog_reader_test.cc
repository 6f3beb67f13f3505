#include "durability/txlog_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "durability/txlog_writer.h"
#include "foundation/bin.h"
#include "platform/fault_fs.h"
#include "testutil/files.h"
#include "testutil/le_bytes.h"
#include "testutil/temp_dir.h"

namespace quarvel::txlog {

void PrintTo(const TornTail& t, std::ostream* os) {
  *os << "TornTail{Offset=" << t.Offset << ", Size=" << t.Size << "}";
}

namespace {

using Bytes = std::vector<std::uint8_t>;

using testutil::TempDir;

using testutil::WriteBytes;

std::uint32_t crcOf(const Bytes& b, std::size_t from, std::size_t to) {
  return static_cast<std::uint32_t>(::crc32(0, b.data() + from, static_cast<uInt>(to - from)));
}

// Frames a body the way the format page draws a packet, with zlib's CRC.
Bytes frame(std::uint32_t lsn, const Bytes& body) {
  Bytes p(12 + body.size());
  bin::PutUint32(p.data(), static_cast<std::uint32_t>(body.size()));
  bin::PutUint32(p.data() + 8, lsn);
  std::copy(body.begin(), body.end(), p.begin() + 12);
  bin::PutUint32(p.data() + 4, crcOf(p, 8, p.size()));
  return p;
}

template <class... R>
Bytes body(const R&... records) {
  Bytes b;
  (AppendEncoded(b, records), ...);
  return b;
}

using testutil::cat;

struct Read {
  std::vector<std::uint32_t> lsns;
  std::vector<LogRecord> records;
  std::optional<std::string> error;  // set when a ReadPacket failed
  std::optional<TornTail> torn;
  std::uint64_t offset = 0;
};

// Reads a file to its end (or first error) the way recovery does.
Read readAll(const std::string& path, int bufferSize, bool allowTornTail,
             fs::FileSystem* fsys = nullptr) {
  Read out;
  auto reader = NewReader({.FileName = path,
                           .BufferSize = bufferSize,
                           .AllowTornTail = allowTornTail,
                           .FileSystem = fsys});
  if (!reader) {
    out.error = reader.error().message();
    return out;
  }
  for (;;) {
    auto p = (*reader)->ReadPacket();
    if (!p) {
      out.error = p.error().message();
      break;
    }
    if (p->Done) {
      EXPECT_TRUE(p->Records.empty());
      break;
    }
    out.lsns.push_back(p->LSN);
    out.records.insert(out.records.end(), p->Records.begin(), p->Records.end());
  }
  out.torn = (*reader)->TornTailFound();
  out.offset = (*reader)->Offset();
  EXPECT_TRUE((*reader)->Close());
  return out;
}

TEST(TxlogReader, OptionsAreCheckedInOrderAndOpenErrorsPassThrough) {
  TempDir dir;
  struct Case {
    std::string fileName;
    int bufferSize;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 0, "FileName option is required"},
      {"x", 0, "BufferSize option is required"},
      {"x", -1, "BufferSize option is required"},
      {dir.file("1.changes"), 16, "open " + dir.file("1.changes") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = NewReader({.FileName = c.fileName, .BufferSize = c.bufferSize});
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(TxlogReader, ReadsTheDocumentedExamplePacket) {
  TempDir dir;
  WriteBytes(dir.file("1.changes"),
            {7, 0, 0, 0, 0x85, 0xf7, 0x8b, 0x80, 1, 0, 0, 0, 1, 5, 0, 0, 0, 2, 2});
  Read got = readAll(dir.file("1.changes"), kReaderBufferSize, false);
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.lsns, std::vector<std::uint32_t>{1});
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(std::get<AddedMetric>(got.records[0]), (AddedMetric{5, MetricType::Instant, 2}));
}

// What the writer writes, the reader gives back: every record kind, packets in
// file order, records in body order, plain forms only, LSNs reported as written.
TEST(TxlogReader, ReadsBackWhatTheWriterWrote) {
  TempDir dir;
  auto exitCh = std::make_shared<WaitHandle>();
  auto group = std::make_shared<WaitGroup>();
  group->add(1);
  auto w = NewWriter({.Dir = dir.path(),
                      .LogNumber = 0,
                      .AppendToWorkerQueue =
                          [](Changes c) {
                            c.WaitCh->close();
                            if (c.ExitWaitGroup) c.ExitWaitGroup->done();
                          },
                      .ExitCh = exitCh,
                      .WaitGroup = group});
  ASSERT_TRUE(w) << w.error().message();
  std::thread run([&] { (*w)->Run(); });

  const std::vector<LogRecord> want = {
      AddedMetric{7, MetricType::Cumulative, 3},
      AppendedMeasure{7, 100, 1.25},
      AppendedMeasures{7, {{101, 2.5}, {102, 3.75}}},
      AppendedMeasures{7, {}},
      AppendedMeasureWithOverflow{7, 103, 4.0, true, 12, false, 0, {5, 6}},
      AppendedMeasureWithOverflow{7, 104, 4.5, false, 13, true, 9, {}},
      DeletedMeasures{7, {12, 13}, {}},
      DeletedMeasures{7, {}, {9}},
      DeletedMetric{7, {14}, {5, 6}},
  };
  (*w)->WriteAddedMetric(std::get<AddedMetric>(want[0]))->wait();
  (*w)->WriteAppendMeasure(std::get<AppendedMeasure>(want[1]))->wait();
  (*w)->WriteAppendMeasures(std::get<AppendedMeasures>(want[2]), true)->wait();
  (*w)->WriteAppendMeasures(std::get<AppendedMeasures>(want[3]), false)->wait();
  WriteBytes(dir.file("m7.redo"), {1});  // the writer deletes it once the record is synced
  (*w)->WriteAppendedMeasureWithOverflow(std::get<AppendedMeasureWithOverflow>(want[4]),
                                         dir.file("m7.redo"), false)
      ->wait();
  WriteBytes(dir.file("m7.redo"), {1});
  (*w)->WriteAppendedMeasureWithOverflow(std::get<AppendedMeasureWithOverflow>(want[5]),
                                         dir.file("m7.redo"), false)
      ->wait();
  (*w)->WriteDeletedMeasures(std::get<DeletedMeasures>(want[6]))->wait();
  (*w)->WriteDeletedMeasures(std::get<DeletedMeasures>(want[7]))->wait();
  (*w)->WriteDeletedMetric(std::get<DeletedMetric>(want[8]))->wait();
  exitCh->close();
  run.join();

  Read got = readAll(dir.file("1.changes"), kReaderBufferSize, false);
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.records, want);
  EXPECT_EQ(got.lsns, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A packet prefix or body that straddles the read buffer's end is read whole,
// at every buffer size, and repeated or out-of-order LSNs are not judged.
TEST(TxlogReader, PacketsStraddlingTheBufferAreReadWhole) {
  TempDir dir;
  Bytes file;
  std::vector<LogRecord> want;
  const std::uint32_t lsns[] = {3, 3, 1, 9, 2, 7, 7};
  for (std::uint32_t i = 0; i < std::size(lsns); ++i) {
    AppendedMeasures m{i, {}};
    for (std::uint32_t k = 0; k < i * 3; ++k) m.Measures.push_back({k, k * 0.5});
    AddedMetric a{i + 100, MetricType::Instant, static_cast<std::uint8_t>(i % 8)};
    file = cat({file, frame(lsns[i], body(m, a))});
    want.push_back(m);
    want.push_back(a);
  }
  WriteBytes(dir.file("1.changes"), file);
  for (int bufferSize : {1, 5, 12, 13, 64, kReaderBufferSize}) {
    SCOPED_TRACE(bufferSize);
    Read got = readAll(dir.file("1.changes"), bufferSize, false);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.records, want);
    EXPECT_EQ(got.lsns, std::vector<std::uint32_t>(std::begin(lsns), std::end(lsns)));
    EXPECT_EQ(got.offset, file.size());
  }
}

// With the 1 MiB buffer: the second packet's prefix starts 6 bytes before the
// buffer's end.
TEST(TxlogReader, PrefixAcrossTheOneMebibyteBufferEnd) {
  TempDir dir;
  // Body of 1048570 - 12 bytes: two measure records and eight metric records.
  AppendedMeasures big1{1, std::vector<Measure>(65535, Measure{1, 2.0})};
  AppendedMeasures big2{2, std::vector<Measure>(21839, Measure{3, 4.0})};
  Bytes first = body(big1, big2);
  for (int i = 0; i < 8; ++i) AppendEncoded(first, AddedMetric{3, MetricType::Cumulative, 1});
  Bytes file = frame(1, first);
  ASSERT_EQ(file.size(), static_cast<std::size_t>(kReaderBufferSize - 6));
  file = cat({file, frame(2, body(AppendedMeasure{9, 10, 11.5}))});
  WriteBytes(dir.file("1.changes"), file);

  Read got = readAll(dir.file("1.changes"), kReaderBufferSize, false);
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_EQ(got.records.size(), 11u);
  EXPECT_EQ(std::get<AppendedMeasures>(got.records[0]), big1);
  EXPECT_EQ(std::get<AppendedMeasure>(got.records[10]), (AppendedMeasure{9, 10, 11.5}));
}

// The damaged-file table. The base file is three whole packets; each case
// damages it and says what the strict reader reports and what the torn-tail
// mode reports: a tail (the valid prefix and the bytes after it) or, for real
// damage, the strict error again.
struct Base {
  Bytes file;
  std::vector<std::size_t> starts;  // offset of each packet, then the file size
};

Base basePackets() {
  Base b;
  const Bytes packets[] = {
      frame(1, body(AddedMetric{1, MetricType::Instant, 2}, AppendedMeasure{1, 10, 1.5})),
      frame(2, body(AppendedMeasures{1, {{11, 2.5}, {12, 3.5}}})),
      frame(3, body(DeletedMeasures{1, {4, 5}, {6}}, AppendedMeasure{1, 20, 7.0})),
  };
  for (const Bytes& p : packets) {
    b.starts.push_back(b.file.size());
    b.file = cat({b.file, p});
  }
  b.starts.push_back(b.file.size());
  return b;
}

// The message of a checksum failure at the packet starting at `at`.
std::string crcError(const Bytes& f, std::size_t at) {
  const std::size_t end = at + 12 + bin::GetUint32(f.data() + at);
  return fmt::format("stored CRC {} != calculated CRC {}", bin::GetUint32(f.data() + at + 4),
                     crcOf(f, at + 8, end));
}

// Replaces the body of packet i with `newBody`, with a valid checksum.
void rewritePacket(Base& b, std::size_t i, const Bytes& newBody) {
  const Bytes head(b.file.begin(), b.file.begin() + static_cast<std::ptrdiff_t>(b.starts[i]));
  const Bytes tail(b.file.begin() + static_cast<std::ptrdiff_t>(b.starts[i + 1]), b.file.end());
  b.file = cat({head, frame(9, newBody), tail});
}

struct Expect {
  std::size_t whole;                 // packets read before the outcome
  std::optional<std::string> error;  // the strict reader's error; none: it reads to Done
  std::optional<TornTail> tornTail;  // torn-tail mode: a tail, or (none) the strict outcome
};

struct DamageCase {
  std::string name;
  std::function<Expect(Base&)> damage;  // damages the file, returns the expected outcome
};

const std::vector<DamageCase>& damageCases() {
  static const std::vector<DamageCase> cases = {
      {"Undamaged",
       [](Base&) {
         return Expect{3, std::nullopt, std::nullopt};
       }},
      {"EmptyFile",
       [](Base& b) {
         b.file.clear();
         return Expect{0, std::nullopt, std::nullopt};
       }},
      {"LastPacketLacksItsFinalByte",
       [](Base& b) {
         b.file.pop_back();
         return Expect{2, "read packet body: EOF",
                       TornTail{b.starts[2], b.starts[3] - b.starts[2] - 1}};
       }},
      {"FileEndsInsideTheLastPrefix",
       [](Base& b) {
         b.file.resize(b.starts[2] + 5);
         return Expect{2, "read packet prefix: EOF", TornTail{b.starts[2], 5}};
       }},
      {"FileEndsRightAfterTheLastPrefix",
       [](Base& b) {
         b.file.resize(b.starts[2] + 12);
         return Expect{2, "read packet body: EOF", TornTail{b.starts[2], 12}};
       }},
      {"FlippedBitInTheLastLsn",
       [](Base& b) {
         b.file[b.starts[2] + 9] ^= 0x10;
         return Expect{2, crcError(b.file, b.starts[2]),
                       TornTail{b.starts[2], b.starts[3] - b.starts[2]}};
       }},
      {"FlippedBitInTheLastBody",
       [](Base& b) {
         b.file[b.starts[3] - 3] ^= 0x01;
         return Expect{2, crcError(b.file, b.starts[2]),
                       TornTail{b.starts[2], b.starts[3] - b.starts[2]}};
       }},
      {"FlippedBitInTheLastStoredChecksum",
       [](Base& b) {
         b.file[b.starts[2] + 4] ^= 0x80;
         return Expect{2, crcError(b.file, b.starts[2]),
                       TornTail{b.starts[2], b.starts[3] - b.starts[2]}};
       }},
      {"ZerosAfterTheLastPacket",
       [](Base& b) {
         b.file.resize(b.file.size() + 4096, 0);
         return Expect{3, "stored CRC 0 != calculated CRC 558161692", TornTail{b.starts[3], 4096}};
       }},
      {"FewZerosAfterTheLastPacket",
       [](Base& b) {
         b.file.resize(b.file.size() + 7, 0);
         return Expect{3, "read packet prefix: EOF", TornTail{b.starts[3], 7}};
       }},
      {"WholeFileZeros",
       [](Base& b) {
         // Read by a fresh reader, whose body buffer has no storage yet.
         std::fill(b.file.begin(), b.file.end(), 0);
         return Expect{0, "stored CRC 0 != calculated CRC 558161692",
                       TornTail{0, b.file.size()}};
       }},
      {"LastPacketAllZeros",
       [](Base& b) {
         std::fill(b.file.begin() + static_cast<std::ptrdiff_t>(b.starts[2]), b.file.end(), 0);
         return Expect{2, "stored CRC 0 != calculated CRC 558161692",
                       TornTail{b.starts[2], b.starts[3] - b.starts[2]}};
       }},
      {"GarbagePrefixRunningPastTheEnd",
       [](Base& b) {
         b.file.resize(b.file.size() + 20, 0xff);
         return Expect{3, "read packet body: EOF", TornTail{b.starts[3], 20}};
       }},
      // Real damage: more data follows the bad packet.
      {"FlippedBitInTheMiddleBody",
       [](Base& b) {
         b.file[b.starts[1] + 14] ^= 0x04;
         return Expect{1, crcError(b.file, b.starts[1]), std::nullopt};
       }},
      {"ZerosInTheMiddlePacket",
       [](Base& b) {
         std::fill(b.file.begin() + static_cast<std::ptrdiff_t>(b.starts[1]),
                   b.file.begin() + static_cast<std::ptrdiff_t>(b.starts[2]), 0);
         return Expect{1, "stored CRC 0 != calculated CRC 558161692", std::nullopt};
       }},
      {"MiddleLengthRunsPastTheEnd",
       [](Base& b) {
         b.file[b.starts[1] + 3] ^= 0x40;
         return Expect{1, "read packet body: EOF", std::nullopt};
       }},
      {"MiddleLengthRunsToExactlyTheEnd",
       [](Base& b) {
         bin::PutUint32(b.file.data() + b.starts[1],
                        static_cast<std::uint32_t>(b.starts[3] - b.starts[1] - 12));
         return Expect{1, crcError(b.file, b.starts[1]), std::nullopt};
       }},
      {"MiddleLengthOneShort",
       [](Base& b) {
         b.file[b.starts[1]] -= 1;
         return Expect{1, crcError(b.file, b.starts[1]), std::nullopt};
       }},
      {"UnknownCodeInTheLastPacket",
       [](Base& b) {
         rewritePacket(b, 2, cat({body(AppendedMeasure{1, 2, 3}), {3, 0, 0, 0, 0}}));
         return Expect{2, "unknown record type code: 3", std::nullopt};
       }},
      {"RecordCutShortInsideAValidLastPacket",
       [](Base& b) {
         rewritePacket(b, 2, {5, 1, 0, 0, 0, 2});
         return Expect{2, "read 1 bytes only", std::nullopt};
       }},
      {"WholeRecordCutShortInsideAValidLastPacket",
       [](Base& b) {
         rewritePacket(b, 2, {4, 1, 0, 0, 0, 2});
         return Expect{2, "EOF", std::nullopt};
       }},
  };
  return cases;
}

TEST(TxlogReader, DamagedFiles) {
  TempDir dir;
  const std::string path = dir.file("7.changes");
  const Base undamaged = basePackets();
  WriteBytes(path, undamaged.file);
  const std::vector<LogRecord> undamagedRecords = readAll(path, 64, false).records;
  const std::size_t recordsBefore[] = {0, 2, 3, 5};  // records in the first n packets
  ASSERT_EQ(undamagedRecords.size(), 5u);
  for (const DamageCase& c : damageCases()) {
    SCOPED_TRACE(c.name);
    Base b = undamaged;
    const Expect want = c.damage(b);
    WriteBytes(path, b.file);

    Read strict = readAll(path, 16, false);
    EXPECT_EQ(strict.error, want.error);
    EXPECT_EQ(strict.lsns.size(), want.whole);
    EXPECT_FALSE(strict.torn);
    EXPECT_EQ(strict.records,
              std::vector<LogRecord>(undamagedRecords.begin(),
                                     undamagedRecords.begin() +
                                         static_cast<std::ptrdiff_t>(recordsBefore[want.whole])));

    Read torn = readAll(path, 16, true);
    EXPECT_EQ(torn.lsns.size(), want.whole);
    if (want.tornTail) {
      EXPECT_EQ(torn.error, std::nullopt);
      EXPECT_EQ(torn.torn, want.tornTail);
      EXPECT_EQ(torn.offset, want.tornTail->Offset);
      EXPECT_EQ(torn.offset + torn.torn.value_or(TornTail{}).Size, b.file.size());
    } else {
      EXPECT_EQ(torn.error, want.error);
      EXPECT_EQ(torn.torn, std::nullopt);
    }
    EXPECT_EQ(torn.records, strict.records);

    auto found = FindTornTail(fs::DefaultFileSystem(), path, 16);
    if (want.error && !want.tornTail) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message(), *want.error);
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, want.tornTail);
    }
  }
}

// Exhaustively over a small file: a cut at any offset (a crash during the write
// of the packet it falls into) leaves a torn tail starting at that packet, and
// every packet before it is read; a flipped bit anywhere but in the last
// packet is damage, never a tail; a flipped bit in the last packet is either
// a tail starting at that packet or damage, never a tail anywhere else.
TEST(TxlogReader, EveryCutIsATornTailAndEveryEarlierBitFlipIsDamage) {
  TempDir dir;
  const std::string path = dir.file("2.changes");
  const Base b = basePackets();
  const std::size_t last = b.starts[2];
  auto packetsBefore = [&](std::size_t offset) {
    std::size_t n = 0;
    while (b.starts[n + 1] <= offset) ++n;
    return n;
  };
  for (std::size_t cut = 0; cut <= b.file.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteBytes(path, Bytes(b.file.begin(), b.file.begin() + static_cast<std::ptrdiff_t>(cut)));
    Read got = readAll(path, 16, true);
    ASSERT_FALSE(got.error) << *got.error;
    const std::size_t whole = cut == b.file.size() ? 3 : packetsBefore(cut);
    EXPECT_EQ(got.lsns.size(), whole);
    if (cut == b.starts[whole]) {
      EXPECT_EQ(got.torn, std::nullopt);
    } else {
      EXPECT_EQ(got.torn, (TornTail{b.starts[whole], cut - b.starts[whole]}));
    }
  }
  for (std::size_t bit = 0; bit < 8 * b.file.size(); ++bit) {
    SCOPED_TRACE(bit);
    Bytes flipped = b.file;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    WriteBytes(path, flipped);
    Read strict = readAll(path, 16, false);
    Read torn = readAll(path, 16, true);
    ASSERT_TRUE(strict.error);
    if (bit / 8 < last) {
      EXPECT_EQ(torn.error, strict.error);
      EXPECT_EQ(torn.torn, std::nullopt);
    } else if (!torn.error) {
      EXPECT_EQ(torn.torn, (TornTail{last, b.file.size() - last}));
    } else {
      EXPECT_EQ(torn.error, strict.error);
    }
  }
}

// A cut-short tail of more than one buffer, with the scan for a later whole
// packet crossing many windows: still a tail; and a damaged length with many
// good packets after it is still damage, however far they reach.
TEST(TxlogReader, LongTailsAreScannedAcrossBuffers) {
  TempDir dir;
  const std::string path = dir.file("3.changes");
  Bytes head = frame(1, body(AddedMetric{1, MetricType::Instant, 0}));
  AppendedMeasures many{1, {}};
  for (std::uint32_t i = 0; i < 500; ++i) many.Measures.push_back({i, i * 1.0});
  Bytes big = frame(2, body(many));
  Bytes cut(big.begin(), big.end() - 100);
  WriteBytes(path, cat({head, cut}));
  Read torn = readAll(path, 16, true);
  ASSERT_FALSE(torn.error) << *torn.error;
  EXPECT_EQ(torn.torn, (TornTail{head.size(), cut.size()}));

  Bytes damaged = big;
  damaged[2] ^= 0x01;  // the body length now runs past the end
  Bytes file = cat({head, damaged});
  for (std::uint32_t lsn = 3; lsn < 40; ++lsn) {
    file = cat({file, frame(lsn, body(AppendedMeasure{1, lsn, 1.0}))});
  }
  WriteBytes(path, file);
  torn = readAll(path, 16, true);
  EXPECT_EQ(torn.error, "read packet body: EOF");
  EXPECT_EQ(torn.torn, std::nullopt);
}

// Small packets are served from the buffer: a thousand packets in one buffer
// cost a couple of reads of the file, not one or two each.
TEST(TxlogReader, SmallPacketsAreReadThroughTheBuffer) {
  TempDir dir;
  const std::string path = dir.file("1.changes");
  Bytes file;
  for (std::uint32_t lsn = 1; lsn <= 1000; ++lsn) {
    file = cat({file, frame(lsn, body(AppendedMeasure{1, lsn, 2.0}))});
  }
  WriteBytes(path, file);
  fs::FaultyFileSystem counting;
  Read got = readAll(path, kReaderBufferSize, false, &counting);
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.records.size(), 1000u);
  EXPECT_LE(counting.Calls(fs::FsOp::kRead), 3);
}

// A read error is never a torn tail, in either mode.
TEST(TxlogReader, ReadErrorsFailInBothModes) {
  TempDir dir;
  const std::string path = dir.file("1.changes");
  WriteBytes(path, basePackets().file);
  for (bool allowTornTail : {false, true}) {
    fs::FaultyFileSystem faulty;
    faulty.FailNth(fs::FsOp::kRead, 1);
    Read got = readAll(path, 16, allowTornTail, &faulty);
    EXPECT_EQ(got.error, "read packet prefix: read " + path + ": input/output error");
    EXPECT_EQ(got.torn, std::nullopt);
  }
}

// Invariant (2): a length field of almost 4 GiB in front of a small file must
// not make the reader allocate it.
TEST(TxlogReader, DamagedLengthAllocatesNoMoreThanTheFile) {
  TempDir dir;
  const std::string path = dir.file("1.changes");
  Base b = basePackets();
  bin::PutUint32(b.file.data() + b.starts[1], 0xfffffff0u);
  WriteBytes(path, b.file);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  Read got = readAll(path, 16, false);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(got.error, "read packet body: EOF");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // kilobytes
}

TEST(TxlogReader, DoneRepeatsAfterTheEnd) {
  TempDir dir;
  const std::string path = dir.file("1.changes");
  WriteBytes(path, frame(1, body(AppendedMeasure{1, 2, 3})));
  auto reader = NewReader({.FileName = path, .BufferSize = 8});
  ASSERT_TRUE(reader);
  auto first = (*reader)->ReadPacket();
  ASSERT_TRUE(first && !first->Done);
  for (int i = 0; i < 2; ++i) {
    auto p = (*reader)->ReadPacket();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Done);
  }
}

TEST(TxlogReader, TornTailFileNameNamesTheLogAndTheOffset) {
  EXPECT_EQ(TornTailFileName(7, 4096), "torn-tail-of-log-7-at-4096.bin");
}

}  // namespace
}  // namespace quarvel::txlog
