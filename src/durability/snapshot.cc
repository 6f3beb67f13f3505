// Snapshot files: writing, loading and checking (invariants in snapshot.h).
#include "durability/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "compression/conbuf.h"
#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "durability/recovery_advisor.h"
#include "durability/txlog_writer.h"
#include "foundation/abort.h"
#include "foundation/bin.h"
#include "foundation/bufreader.h"
#include "platform/crashpoint.h"
#include "platform/crc32.h"

namespace quarvel::database {

namespace {

// Buffers what is written to a file and keeps the CRC-32 of every byte that
// passes through it.
class crcFileWriter final : public ByteSink {
 public:
  // The reserved capacity is the flush threshold that put compares against. Flush empties the
  // buffer with clear(), which keeps the capacity, so the insert in put never has to reallocate.
  explicit crcFileWriter(fs::File& file) : file_(file) { buf_.reserve(kSnapshotBufferSize); }

  IoResult Write(std::span<const std::uint8_t> data) override {
    // The checksum runs ahead of the file: it takes the bytes in before they are buffered or
    // written. After a failed write it no longer matches the file, so the caller has to give the
    // file up.
    crc_ = Crc32Update(crc_, data);
    if (auto st = put(data); !st) return {0, st.error()};
    return {static_cast<std::ptrdiff_t>(data.size()), std::nullopt};
  }
  // Bytes that bypass the CRC (the checksum itself).
  [[nodiscard]] Status WriteRaw(std::span<const std::uint8_t> data) { return put(data); }
  [[nodiscard]] Status Flush() {
    if (buf_.empty()) return Ok();
    IoResult w = file_.Write(buf_);
    buf_.clear();
    if (w.err) return Fail(*w.err);
    return Ok();
  }
  // Covers the bytes still waiting in the buffer too, so the checksum can be taken without a flush
  // first.
  std::uint32_t crc() const { return crc_; }

 private:
  Status put(std::span<const std::uint8_t> data) {
    // Flushing before anything else keeps the bytes in file order. A piece as large as the whole
    // buffer then goes straight to the file, and a smaller one starts the emptied buffer.
    if (buf_.size() + data.size() > buf_.capacity()) {
      if (auto st = Flush(); !st) return st;
      if (data.size() >= buf_.capacity()) {
        IoResult w = file_.Write(data);
        if (w.err) return Fail(*w.err);
        return Ok();
      }
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return Ok();
  }

  fs::File& file_;
  std::vector<std::uint8_t> buf_;
  std::uint32_t crc_ = 0;
};

// Passes reads through and keeps the CRC-32 of every byte delivered.
class crcSource final : public ByteSource {
 public:
  explicit crcSource(ByteSource& src) : src_(src) {}
  IoResult Read(std::span<std::uint8_t> buf) override {
    IoResult r = src_.Read(buf);
    // Bytes that arrive together with an error are still counted, because the caller received
    // them.
    if (r.n > 0) crc_ = Crc32Update(crc_, buf.first(static_cast<std::size_t>(r.n)));
    return r;
  }
  std::uint32_t crc() const { return crc_; }

 private:
  ByteSource& src_;
  std::uint32_t crc_ = 0;
};

// Turns a short write that reports no error into ErrIncompleteWrite, so callers have a single
// status to check.
Status writeAll(ByteSink& dst, std::span<const std::uint8_t> data) {
  IoResult w = dst.Write(data);
  if (w.err) return Fail(*w.err);
  if (static_cast<std::size_t>(w.n) != data.size()) return Fail(bin::ErrIncompleteWrite());
  return Ok();
}

// The first size bytes of a buffer, chunk by chunk.
Status writePrefix(ByteSink& dst, const conbuf::ContinuousBuffer& buf, int size) {
  for (const conbuf::ChunkPtr& chunk : buf.Chunks()) {
    if (size <= 0) break;
    // The last chunk is usually only partly used: a size of kChunkSize + 10 writes one whole chunk
    // and then 10 bytes of the next.
    const int n = std::min(size, conbuf::kChunkSize);
    if (auto st = writeAll(dst, std::span<const std::uint8_t>(chunk->data(), n)); !st) return st;
    size -= n;
  }
  return Ok();
}

// Packs the fixed 42-byte layout that readMetric takes apart; an offset changed here must change
// there as well. The two sizes at 38 and 40 are byte counts of the encoded page and have 16 bits
// each, so neither may exceed 65535.
void fillHeader(std::uint8_t* h, std::uint32_t metricID, const _metric& m) {
  bin::PutUint32(h + 0, metricID);
  h[4] = static_cast<std::uint8_t>(m.metricType());
  h[5] = m.fracDigits();
  bin::PutUint32(h + 6, m.root_page_no);
  bin::PutUint32(h + 10, m.last_page_no);
  bin::PutUint32(h + 14, m.since);
  bin::PutFloat64(h + 18, m.since_value);
  bin::PutUint32(h + 26, m.until);
  bin::PutFloat64(h + 30, m.until_value);
  bin::PutUint16(h + 38, static_cast<std::uint16_t>(m.page().timestamps.Size()));
  bin::PutUint16(h + 40, static_cast<std::uint16_t>(m.page().values->Size()));
}

Status writeSnapshot(crcFileWriter& w, const SnapshotState& state) {
  // The entry count goes first and passes through the checksum like everything up to the free
  // lists. The map must not change while this runs, or the count would no longer match the entries
  // that follow.
  if (auto n = bin::WriteVarUint64(w, state.metrics->size()); !n) return Fail(n.error());
  std::array<std::uint8_t, metricHeaderSize> header;
  for (const auto& [metricID, metric] : *state.metrics) {
    fillHeader(header.data(), metricID, *metric);
    if (auto st = writeAll(w, header); !st) return st;
    const PageBuffers& page = metric->page();
    if (auto st = writePrefix(w, page.timestampsBuf(), page.timestamps.Size()); !st) return st;
    if (auto st = writePrefix(w, page.valuesBuf(), page.values->Size()); !st) return st;
  }
#ifdef QUARVEL_CRASH_POINTS
  // Let the crash find the entries on disk, as a slow write would leave them.
  if (auto st = w.Flush(); !st) return st;
#endif
  QUARVEL_CRASH_POINT("snapshot.after-metrics");
  // The data list comes before the index list. Nothing in the file tells them apart, so
  // loadSnapshotFile relies on this order.
  if (auto st = freeListWriteTo(*state.data_free_list, w); !st) return st;
  if (auto st = freeListWriteTo(*state.index_free_list, w); !st) return st;
  std::array<std::uint8_t, 4> crc;
  // Taken only after both free lists are written, and stored through WriteRaw so that the checksum
  // does not cover itself. WriteRaw may leave it in the buffer, hence the final Flush.
  bin::PutUint32(crc.data(), w.crc());
  if (auto st = w.WriteRaw(crc); !st) return st;
  return w.Flush();
}

// Removes path if it exists; a failed removal aborts with code.
Status removeIfExists(fs::FileSystem& fsys, const std::string& path, AbortCode code) {
  // Only the removal itself aborts; a failed existence check goes back to the caller as an
  // ordinary error.
  auto exists = fsys.Exists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  if (auto st = fsys.Remove(path); !st) Abort(code, st.error());
  return Ok();
}

// One metric entry read but not decoded yet.
struct pendingMetric {
  std::uint32_t metric_id = 0;
  MetricType metric_type = MetricType::Instant;
  std::uint8_t frac_digits = 0;
  std::uint32_t root_page_no = 0;
  std::uint32_t last_page_no = 0;
  std::uint32_t since = 0;
  double since_value = 0;
  std::uint32_t until = 0;
  double until_value = 0;
  conbuf::ContinuousBuffer timestamps;
  int timestamps_size = 0;
  conbuf::ContinuousBuffer values;
  int values_size = 0;
};

// The span over scratch is built without a bounds check, so the caller must have checked that size
// is at most kMaxSnapshotChunkSize.
Result<conbuf::ContinuousBuffer> readChunk(
    ByteSource& src, int size, std::array<std::uint8_t, kMaxSnapshotChunkSize>& scratch) {
  if (size == 0) return conbuf::ContinuousBuffer();
  std::span<std::uint8_t> bytes(scratch.data(), static_cast<std::size_t>(size));
  if (auto st = bin::ReadNInto(src, bytes); !st) return Fail(st.error());
  return conbuf::ContinuousBuffer::NewFromBuffer(bytes);
}

Result<pendingMetric> readMetric(ByteSource& src,
                                 std::array<std::uint8_t, kMaxSnapshotChunkSize>& scratch) {
  std::array<std::uint8_t, metricHeaderSize> h;
  if (auto st = bin::ReadNInto(src, h); !st) return Fail(st.error());
  pendingMetric m;
  m.metric_id = bin::GetUint32(&h[0]);
  const std::uint8_t type = h[4];
  // The type is checked before the cast, so no value outside the enum reaches build. These checks
  // run before the file's checksum is compared, so a damaged file may be reported as malformed
  // instead of as a mismatch.
  if (!IsValidMetricType(type)) {
    return Failf("malformed snapshot: metric {} has metric type {}", m.metric_id, type);
  }
  m.metric_type = static_cast<MetricType>(type);
  m.frac_digits = h[5];
  if (m.frac_digits > MaxFracDigits) {
    return Failf("malformed snapshot: metric {} has {} fractional digits", m.metric_id,
                 m.frac_digits);
  }
  m.root_page_no = bin::GetUint32(&h[6]);
  m.last_page_no = bin::GetUint32(&h[10]);
  m.since = bin::GetUint32(&h[14]);
  m.since_value = bin::GetFloat64(&h[18]);
  m.until = bin::GetUint32(&h[26]);
  m.until_value = bin::GetFloat64(&h[30]);
  m.timestamps_size = bin::GetUint16(&h[38]);
  m.values_size = bin::GetUint16(&h[40]);
  for (auto [what, size] :
       {std::pair{"timestamps", m.timestamps_size}, std::pair{"values", m.values_size}}) {
    // A 16-bit size can declare up to 65535 bytes. Both sizes are checked before either chunk is
    // read into the fixed scratch array.
    if (size > kMaxSnapshotChunkSize) {
      return Failf("malformed snapshot: metric {} declares a {} chunk of {} bytes, more than {}",
                   m.metric_id, what, size, kMaxSnapshotChunkSize);
    }
  }
  auto ts = readChunk(src, m.timestamps_size, scratch);
  if (!ts) return Fail(ts.error());
  m.timestamps = std::move(*ts);
  auto vs = readChunk(src, m.values_size, scratch);
  if (!vs) return Fail(vs.error());
  m.values = std::move(*vs);
  return m;
}

// Moves the buffers out of p, so each entry can be built only once. The compressors get the byte
// sizes along with the buffers, since a buffer's last chunk may be partly filled.
std::unique_ptr<_metric> build(pendingMetric& p) {
  auto m = std::make_unique<_metric>(p.metric_type, p.frac_digits);
  m->root_page_no = p.root_page_no;
  m->last_page_no = p.last_page_no;
  m->since = p.since;
  m->since_value = p.since_value;
  m->until = p.until;
  m->until_value = p.until_value;
  PageBuffers page;
  page.timestamps =
      chunkenc::ReverseTimeDeltaOfDeltaCompressor(std::move(p.timestamps), p.timestamps_size);
  page.values = chunkenc::NewValueCompressor(p.metric_type, std::move(p.values), p.values_size,
                                             p.frac_digits);
  m->RestorePage(std::move(page));
  return m;
}

}  // namespace

std::string JoinSnapshotFileName(std::string_view dir, std::int64_t logNumber) {
  return recovery::joinSnapshotFileName(dir, logNumber);
}

// The length in front tells restoreFreeList where this list ends and the next part of the file
// begins. A list that cannot be serialized aborts the process, while a write error is returned.
Status freeListWriteTo(const freelist::FreeList& list, ByteSink& dst) {
  auto bytes = list.Serialize();
  if (!bytes) Abort(AbortCode::FailedFreeListSerialize, bytes.error());
  if (auto n = bin::WriteVarUint64(dst, bytes->size()); !n) return Fail(n.error());
  return writeAll(dst, *bytes);
}

Status restoreFreeList(freelist::FreeList& list, ByteSource& src) {
  bin::StreamVarint n = bin::ReadVarUint64(src);
  if (n.err) return Fail(*n.err);
  // The count is read before anything checks it: grow with the bytes that
  // actually arrive, so that a damaged count cannot make us allocate it.
  constexpr std::uint64_t kStep = 64 << 10;
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < n.value) {
    const std::size_t at = bytes.size();
    // The last step is cut to what remains, so the read never runs into the data after the list. A
    // count of 150000 is read as 65536, 65536 and 18928 bytes.
    const std::size_t step = static_cast<std::size_t>(std::min(kStep, n.value - at));
    bytes.resize(at + step);
    if (auto st = bin::ReadNInto(src, std::span(bytes).subspan(at)); !st) return st;
  }
  return list.Restore(bytes);
}

// The snapshot is written under a temporary name, synced, renamed and made durable in the
// directory before the previous pair is removed. A crash at any point therefore leaves either the
// old pair or a complete new snapshot to start from.
Status dumpSnapshotFile(fs::FileSystem& fsys, const std::string& dir, std::int64_t logNumber,
                        const SnapshotState& state) {
  const std::string tmp = fs::JoinPath(dir, recovery::TempSnapshotFileName(logNumber));
  const std::string path = JoinSnapshotFileName(dir, logNumber);
  // Truncating starts over on a temporary file that an earlier crash left under the same name.
  auto file = fsys.Open(tmp, fs::kWrite | fs::kCreate | fs::kTruncate, txlog::filePerm);
  if (!file) return Fail(file.error());
  Status written = [&]() -> Status {
    crcFileWriter w(**file);
    if (auto st = writeSnapshot(w, state); !st) return st;
    // The contents must be durable before the rename, or a power loss could leave the final name
    // on an incomplete file.
    if (auto st = (*file)->Sync(); !st) return st;
    return (*file)->Close();
  }();
  if (written) written = fsys.Rename(tmp, path);
  if (!written) {
    (void)(*file)->Close();
    (void)fsys.Remove(tmp);  // a leftover would also be removed at the next start
    return written;
  }
  // Makes the new name durable before the files it replaces are deleted. Until then the old pair
  // may be the only usable state on disk.
  if (auto st = fsys.SyncDir(dir); !st) return st;
  QUARVEL_CRASH_POINT("snapshot.after-rename");

  if (logNumber <= 1) return Ok();
  // Snapshot 7 removes 6.changes first and 6.snapshot second. If the process dies in between, the
  // advisor still accepts the lone 6.snapshot as a previous pair and lists it for deletion; a lone
  // 6.changes would be passed over and stay behind.
  if (auto st = removeIfExists(fsys, txlog::JoinChangesFileName(dir, logNumber - 1),
                               AbortCode::DeletePrevChangesFileFailed);
      !st) {
    return st;
  }
  if (auto st = removeIfExists(fsys, JoinSnapshotFileName(dir, logNumber - 1),
                               AbortCode::DeletePrevSnapshotFileFailed);
      !st) {
    return st;
  }
  return fsys.SyncDir(dir);
}

// Metrics enter the table only after the checksum matches, but the free lists are restored while
// reading. After an error the state is therefore partly filled and must not be used.
Status loadSnapshotFile(fs::FileSystem& fsys, const std::string& fileName,
                        const SnapshotState& state) {
  auto file = fsys.Open(fileName, fs::kRead);
  if (!file) return Fail(file.error());
  bufreader::BufferedReader reader(**file, kSnapshotBufferSize);
  // The checksum sits above the buffered reader, so it counts the bytes parsed and not those read
  // ahead.
  crcSource src(reader);

  bin::StreamVarint count = bin::ReadVarUint64(src);
  if (count.err) return Fail(*count.err);
  std::vector<pendingMetric> pending;
  // Reserve no more than a file of that size could hold.
  auto size = (*file)->Size();
  if (!size) return Fail(size.error());
  // Every entry takes at least one header, so the division bounds how many can be there. A count
  // that is too large reserves little and then fails in readMetric when the file runs out.
  pending.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(count.value, *size / metricHeaderSize)));
  auto scratch = std::make_unique<std::array<std::uint8_t, kMaxSnapshotChunkSize>>();
  for (std::uint64_t i = 0; i < count.value; ++i) {
    auto m = readMetric(src, *scratch);
    if (!m) return Fail(m.error());
    pending.push_back(std::move(*m));
  }
  if (auto st = restoreFreeList(*state.data_free_list, src); !st) {
    return Fail(st.error().wrap("restore dataFreeList"));
  }
  if (auto st = restoreFreeList(*state.index_free_list, src); !st) {
    return Fail(st.error().wrap("restore indexFreeList"));
  }
  const std::uint32_t calculated = src.crc();
  // Read from reader and not from src, since the stored checksum is not part of what it covers.
  auto written = bin::ReadUint32(reader);
  if (!written) return Fail(written.error());
  if (calculated != *written) {
    return Failf("calculated checksum {} not equal written checksum {}", calculated, *written);
  }
  // A later entry with the same identifier replaces an earlier one.
  for (pendingMetric& p : pending) (*state.metrics)[p.metric_id] = build(p);
  return (*file)->Close();
}

Result<bool> verifySnapshotFile(fs::FileSystem& fsys, const std::string& fileName) {
  auto file = fsys.Open(fileName, fs::kRead);
  if (!file) return Fail(file.error());
  auto size = (*file)->Size();
  if (!size) return Fail(size.error());
  // Four bytes of checksum and at least one for the count make 5 the smallest size worth checking.
  // Returning false, unlike an error, lets the advisor fall back to an older pair. The test also
  // keeps the subtraction below from wrapping around.
  if (*size < 5) return false;
  std::vector<std::uint8_t> buf(kSnapshotBufferSize);
  std::uint32_t calculated = 0;
  for (std::uint64_t left = *size - 4; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (auto st = bin::ReadNInto(**file, std::span(buf).first(n)); !st) return Fail(st.error());
    calculated = Crc32Update(calculated, std::span(buf).first(n));
    left -= n;
  }
  // The loop consumed exactly size - 4 bytes, so the file now stands at the stored checksum.
  auto stored = bin::ReadUint32(**file);
  if (!stored) return Fail(stored.error());
  if (*stored != calculated) {
    return Failf("strored CRC {} not equal calculated CRC {}", *stored, calculated);
  }
  return true;
}

}  // namespace quarvel::database
