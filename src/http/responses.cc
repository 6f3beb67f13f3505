/*
 * Decodes an operation's binary response piece by piece and renders rows or errors as text. The
 * decoder is a state machine whose state and half-read field survive between writes, so one object
 * serves one response. The row writer appends to a string the caller owns: its constructor writes
 * the opening, each row adds to it, and Finish closes it. JSON text goes through one shared
 * escaping function.
 */
#include "http/responses.h"

#include <fmt/format.h>

#include "foundation/bin.h"
#include "protocol/proto.h"

namespace quarvel::http {

ResponseDecoder::ResponseDecoder(std::size_t recordSize, OnRecord onRecord)
    : recordSize_(recordSize), onRecord_(std::move(onRecord)) {
  // The fixed fields take 2, 4 or 6 bytes, so this capacity holds whichever field is being
  // collected without growing.
  pending_.reserve(recordSize_ > 8 ? recordSize_ : 8);
}

// After a chunk's last record, or a chunk head that counts 0 records, the next byte is read as a
// new response code.
void ResponseDecoder::startRecordOrNext() {
  pending_.clear();
  state_ = recordsLeft_ > 0 ? State::kRecord : State::kStart;
}

IoResult ResponseDecoder::Write(std::span<const std::uint8_t> bytes) {
  // The full size is reported even when the loop stops early at the response's end, so the writer
  // sees no short write.
  const auto n = static_cast<std::ptrdiff_t>(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::kDone) {
    switch (state_) {
      case State::kStart: {
        const std::uint8_t code = bytes[i++];
        pending_.clear();
        if (code == proto::ByteOf(proto::ResponseCode::PartOfValue)) {
          state_ = State::kChunkHead;
        } else if (code == proto::ByteOf(proto::ResponseCode::Error)) {
          state_ = State::kErrorCode;
        } else if (code == proto::ByteOf(proto::ResponseCode::Value)) {
          state_ = State::kValue;
        } else {  // success, the end of a stream, or a byte no operation sends
          state_ = State::kDone;
        }
        break;
      }
      case State::kChunkHead:
      case State::kErrorCode:
      case State::kValue:
      case State::kRecord: {
        const std::size_t want = state_ == State::kChunkHead   ? 4
                                 : state_ == State::kErrorCode ? 2
                                 : state_ == State::kValue     ? 6
                                                               : recordSize_;
        // A whole record straight from the input when none is half read.
        if (state_ == State::kRecord && pending_.empty() && bytes.size() - i >= want) {
          // This pointer leads into the writer's own buffer at whatever offset the record has, so
          // the callback must not keep it or assume alignment.
          if (onRecord_) onRecord_(bytes.data() + i);
          i += want;
          --recordsLeft_;
          startRecordOrNext();
          break;
        }
        // With 16-byte records, a write that ends 5 bytes into one leaves those 5 in pending_; the
        // next write supplies the other 11.
        const std::size_t take = std::min(want - pending_.size(), bytes.size() - i);
        pending_.insert(pending_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                        bytes.begin() + static_cast<std::ptrdiff_t>(i + take));
        i += take;
        // Too few bytes means the input is used up: the loop ends too, and the state stays as it
        // is for the next write.
        if (pending_.size() < want) break;
        if (state_ == State::kChunkHead) {
          recordsLeft_ = bin::GetUint32(pending_.data());
          startRecordOrNext();
        } else if (state_ == State::kErrorCode) {
          // Low byte first: 0x02 then 0x01 gives 0x0102, or 258.
          errorCode_ = static_cast<std::uint16_t>(pending_[0] | (pending_[1] << 8));
          state_ = State::kDone;
        } else if (state_ == State::kValue) {
          value_ = pending_;
          isValue_ = true;
          state_ = State::kDone;
        } else {
          // The callback must run before startRecordOrNext, which clears the bytes it is given.
          if (onRecord_) onRecord_(pending_.data());
          --recordsLeft_;
          startRecordOrNext();
        }
        break;
      }
      case State::kDone:
        break;
    }
  }
  return {n, std::nullopt};
}

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // escaped as control characters; as it is, UTF-8 passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<int>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

RowWriter::RowWriter(Format format, std::string& out, std::vector<std::string_view> columns,
                     std::string_view jsonKey, std::string_view jsonHead)
    : format_(format), out_(out), columns_(std::move(columns)) {
  if (format_ == Format::kCSV) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) out_.push_back(',');
      out_ += columns_[i];
    }
    out_.push_back('\n');
  } else {
    for (std::string_view c : columns_) {
      std::string key;
      AppendJSONString(key, c);
      // Keys are escaped once here, so each row only appends them.
      keys_.push_back(key + ":");
    }
    out_.push_back('{');
    // The head goes in unescaped and must bring its own trailing comma, since the array's key
    // follows directly.
    out_ += jsonHead;
    AppendJSONString(out_, jsonKey);
    out_ += ":[";
  }
}

// quoted selects the JSON form: null is spelled out and text is escaped.
void RowWriter::cell(const Cell& c, bool quoted) {
  if (std::holds_alternative<std::monostate>(c)) {
    if (quoted) out_ += "null";
  } else if (const auto* u = std::get_if<std::uint64_t>(&c)) {
    const fmt::format_int text(*u);
    out_.append(text.data(), text.size());
  } else if (const auto* d = std::get_if<double>(&c)) {
    char text[32];
    // fmt writes the shortest digits that read back as the same double, at most 24 characters, as
    // in -2.2250738585072014e-308, so 32 are enough.
    out_.append(text, fmt::format_to(text, "{}", *d));
  } else if (quoted) {
    AppendJSONString(out_, std::get<std::string_view>(c));
  } else {
    out_ += std::get<std::string_view>(c);
  }
}

void RowWriter::Row(std::initializer_list<Cell> cells) {
  std::size_t i = 0;
  if (format_ == Format::kCSV) {
    for (const Cell& c : cells) {
      if (i++ > 0) out_.push_back(',');
      cell(c, false);
    }
    out_.push_back('\n');
    return;
  }
  // The comma goes before every row but the first, so no row needs to know whether another
  // follows.
  if (!first_) out_.push_back(',');
  first_ = false;
  out_.push_back('{');
  for (const Cell& c : cells) {
    if (i > 0) out_.push_back(',');
    // Cells match columns by position alone: a JSON row must keep the constructor's column order
    // and have no more cells than columns.
    out_ += keys_[i++];
    cell(c, true);
  }
  out_.push_back('}');
}

// Call once, after the last row. CSV needs no closing, as each line already ends itself.
void RowWriter::Finish() {
  if (format_ == Format::kJSON) out_ += "]}\n";
}

// An empty field or message leaves its member out, so name "X" with code 0 alone gives
// {"error":"X","code":0} and a newline.
std::string ErrorBody(std::string_view name, std::uint16_t code, std::string_view field,
                      std::string_view message) {
  std::string out = "{\"error\":";
  AppendJSONString(out, name);
  fmt::format_to(std::back_inserter(out), ",\"code\":{}", code);
  if (!field.empty()) {
    out += ",\"field\":";
    AppendJSONString(out, field);
  }
  if (!message.empty()) {
    out += ",\"message\":";
    AppendJSONString(out, message);
  }
  out += "}\n";
  return out;
}

}  // namespace quarvel::http
