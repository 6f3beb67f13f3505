// The worked example of docs/format/protocol.md, byte for byte.
//
// The test reads the page itself: every block tagged "<!-- bytes: NAME -->"
// holds lines of two-digit hex bytes followed by an explanation. Each block
// must equal what the encoders and writers produce for the example, and every
// block must be checked, so that an edit of the code or of the page that makes
// them disagree fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "foundation/bufreader.h"
#include "protocol/byte_streams.h"
#include "protocol/proto.h"
#include "protocol/readers.h"
#include "protocol/writers.h"

namespace quarvel::proto {
namespace {

using prototest::Bytes;
using prototest::BytesSource;
using prototest::RecordingSink;

bool isHexByte(const std::string& tok) {
  return tok.size() == 2 && std::isxdigit(static_cast<unsigned char>(tok[0])) &&
         std::isxdigit(static_cast<unsigned char>(tok[1]));
}

// The tagged byte blocks of the page: on each line of a block the leading run
// of two-digit hex tokens; the first other token starts the explanation.
std::map<std::string, Bytes> docBlocks(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  const std::string tag = "<!-- bytes: ";
  std::map<std::string, Bytes> blocks;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(tag, 0) != 0) continue;
    const std::string name = line.substr(tag.size(), line.find(" -->") - tag.size());
    EXPECT_TRUE(std::getline(in, line) && line.rfind("```", 0) == 0)
        << "block " << name << " does not open a code block";
    Bytes bytes;
    bool closed = false;
    while (std::getline(in, line)) {
      if (line.rfind("```", 0) == 0) {
        closed = true;
        break;
      }
      std::istringstream toks(line);
      std::string tok;
      while (toks >> tok && isHexByte(tok)) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
      }
    }
    EXPECT_TRUE(closed) << "block " << name << " is not closed";
    EXPECT_TRUE(blocks.emplace(name, std::move(bytes)).second) << "block " << name << " twice";
  }
  return blocks;
}

template <class Array>
Bytes bytesOf(const Array& a) {
  return Bytes(a.begin(), a.end());
}

// The two stored measures of metric 42, newest first as a listing sends them.
const InstantMeasure kNewer{1700000060, 20.75};
const InstantMeasure kOlder{1700000000, 20.5};

// The listing as written straight to the connection.
Bytes directListing() {
  RecordingSink sink;
  InstantMeasureWriter w(sink);
  EXPECT_TRUE(w.WriteMeasure(kNewer).has_value());
  EXPECT_TRUE(w.WriteMeasure(kOlder).has_value());
  EXPECT_TRUE(w.Close().has_value());
  return sink.all();
}

// The listing as the server produces it from a metric's in-memory page: held,
// buffered by the worker, then sent and closed by the connection thread.
Bytes heldListing() {
  RecordingSink sink;
  InstantMeasureWriter w(sink);
  w.Hold();
  w.BufferMeasure(kNewer);
  w.BufferMeasure(kOlder);
  EXPECT_TRUE(w.SendHeld().has_value());
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_TRUE(w.Close().has_value());
  EXPECT_EQ(sink.writes.size(), 1u);  // one write for the chunk and the end byte
  return sink.all();
}

TEST(ProtocolDocExample, BlocksMatchTheEncodersAndWriters) {
  const std::map<std::string, Bytes> want = {
      {"append-measure-request", bytesOf(EncodeAppendMeasureReq({42, 1700000120, 21.0}))},
      {"success-response", bytesOf(kSuccessResponse)},
      {"add-metric-request", bytesOf(EncodeAddMetricReq({42, MetricType::Instant, 2}))},
      {"duplicate-response", bytesOf(EncodeErrorResponse(ErrorCode::Duplicate))},
      {"get-metric-response", bytesOf(EncodeValueResponse(42, MetricType::Instant, 2))},
      {"list-instant-request", bytesOf(EncodeListMeasuresReq(MessageType::ListInstantMeasures, 42,
                                                             1700000000, 1700003600, 0))},
      {"list-instant-response", directListing()},
  };
  const auto doc = docBlocks(std::string(QUARVEL_SOURCE_DIR) + "/docs/format/protocol.md");
  for (const auto& [name, bytes] : want) {
    auto it = doc.find(name);
    if (it == doc.end()) {
      ADD_FAILURE() << "the page has no block " << name;
      continue;
    }
    EXPECT_EQ(it->second, bytes) << "block " << name;
  }
  for (const auto& [name, bytes] : doc) {
    EXPECT_TRUE(want.contains(name)) << "block " << name << " is not checked";
  }
  EXPECT_EQ(heldListing(), directListing());
  EXPECT_EQ(doc.at("list-instant-response").size(), 30u);
}

// The server's readers give back the records the example's requests were
// built from, and consume exactly their bodies.
TEST(ProtocolDocExample, ServerReadsTheExampleRequests) {
  const auto doc = docBlocks(std::string(QUARVEL_SOURCE_DIR) + "/docs/format/protocol.md");
  auto bodyReader = [&doc](const std::string& name, std::uint8_t type) {
    const Bytes& msg = doc.at(name);
    EXPECT_EQ(msg.at(0), type);
    return Bytes(msg.begin() + 1, msg.end());
  };
  {
    BytesSource src(bodyReader("append-measure-request", ByteOf(MessageType::AppendMeasure)));
    bufreader::BufferedReader r(src, 128);
    auto req = ReadAppendMeasureReq(r);
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(*req, (AppendMeasureReq{42, 1700000120, 21.0}));
    EXPECT_EQ(src.remaining(), 0u);
  }
  {
    BytesSource src(bodyReader("list-instant-request", ByteOf(MessageType::ListInstantMeasures)));
    bufreader::BufferedReader r(src, 128);
    auto req = ReadListInstantMeasuresReq(r);
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(*req, (ListInstantMeasuresReq{42, 1700000000, 1700003600, 0}));
    EXPECT_EQ(src.remaining(), 0u);
  }
}

}  // namespace
}  // namespace quarvel::proto
