// Responses: turning the record streams that the database's operations write
// into the HTTP interface's JSON and CSV.
//
// Contract
// - ResponseDecoder is a ByteSink standing in for a connection: an operation
//   writes its whole protocol response into it (success, an error code, a
//   metric's value, or a record stream of fixed-size records), and the decoder
//   hands each record to a callback as its bytes complete, however the writes
//   split them. It never fails a write; bytes after the response's end are
//   ignored. Nothing is sent anywhere: the HTTP side formats and sends only
//   after the operation has returned, so no metric lock is held while a client
//   is waited on.
// - RowWriter renders rows of numbers as JSON ({"<key>": [{...}, ...]} with
//   optional leading members) or as CSV with a header line.
// - ErrorBody is the JSON of an error: {"error": NAME, "code": N} and, where
//   given, "field" and "message". N is the protocol's error code; 0 for
//   errors of the HTTP layer itself (bad parameters, bodies, routes).
// - One thread per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/io.h"

namespace quarvel::http {

class ResponseDecoder final : public ByteSink {
 public:
  using OnRecord = std::function<void(const std::uint8_t* record)>;
  // recordSize 0: no record stream is expected (a stream then decodes as
  // records of nothing, which no operation sends).
  ResponseDecoder(std::size_t recordSize, OnRecord onRecord);
  ResponseDecoder() : ResponseDecoder(0, nullptr) {}

  IoResult Write(std::span<const std::uint8_t> bytes) override;

  // The response ended (success, error, value, or a stream's end byte).
  bool done() const { return state_ == State::kDone; }
  // The error code of an error response (also one that ends a stream part-way).
  std::uint16_t errorCode() const { return errorCode_; }
  // The 6 bytes of a value response after its code (metric, type, digits).
  const std::vector<std::uint8_t>& value() const { return value_; }
  bool isValue() const { return isValue_; }

 private:
  enum class State { kStart, kChunkHead, kRecord, kErrorCode, kValue, kDone };
  void startRecordOrNext();

  std::size_t recordSize_;
  OnRecord onRecord_;
  State state_ = State::kStart;
  std::vector<std::uint8_t> pending_;  // bytes of the field being read
  std::uint32_t recordsLeft_ = 0;
  std::uint16_t errorCode_ = 0;
  std::vector<std::uint8_t> value_;
  bool isValue_ = false;
};

enum class Format { kJSON, kCSV };

// monostate: JSON null, an empty CSV field.
using Cell = std::variant<std::monostate, std::uint64_t, double, std::string_view>;

class RowWriter {
 public:
  // jsonHead: members written before the rows' array, e.g. "\"id\":1,".
  RowWriter(Format format, std::string& out, std::vector<std::string_view> columns,
            std::string_view jsonKey, std::string_view jsonHead = {});
  void Row(std::initializer_list<Cell> cells);
  // Ends the document.
  void Finish();

 private:
  void cell(const Cell& c, bool quoted);

  Format format_;
  std::string& out_;
  std::vector<std::string_view> columns_;
  std::vector<std::string> keys_;  // JSON: "column": for each column
  bool first_ = true;
};

// JSON-escaped and quoted.
void AppendJSONString(std::string& out, std::string_view text);

std::string ErrorBody(std::string_view name, std::uint16_t code, std::string_view field = {},
                      std::string_view message = {});

}  // namespace quarvel::http
