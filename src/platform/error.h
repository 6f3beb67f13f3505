// Error values and results.
//
// Expected failures travel as values: Result<T> holds either a T or an Error,
// Status holds nothing or an Error. Two errors are known by identity because
// callers must tell them apart from every other failure: the end of a stream
// ("EOF", the peer closed the connection) and the no-progress error of a source
// that keeps returning nothing. Wrapping an error with the caller's step gives
// a plain error: "step: cause" no longer counts as end-of-stream, so a
// connection that breaks inside a request is not mistaken for a clean close.
//
// Beside that identity an error has a Kind, which does survive wrapping: the
// class of failure a caller reacts to (damaged bytes, a full disk, an exhausted
// limit), so that no caller has to match message text. Most errors are kOther.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quarvel {

class Error {
 public:
  enum class Kind : unsigned char {
    kOther,
    kDamaged,     // stored bytes fail their checksum or do not decode
    kIncomplete,  // a file that was being written when the process stopped
    kNoSpace,     // the file system is full (ENOSPC, EDQUOT)
    kLimit,       // a process or system limit: descriptors, threads, memory
    kNotFound,    // a file or directory that does not exist
  };

  explicit Error(std::string message, Kind kind = Kind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // The end-of-stream indication, text "EOF".
  static Error EndOfStream() { return Error("EOF", Identity::kEndOfStream); }
  // A source that returned no data and no error too many times in a row.
  static Error NoProgress() {
    return Error("multiple Read calls return no data or error", Identity::kNoProgress);
  }

  const std::string& message() const { return message_; }
  bool IsEndOfStream() const { return identity_ == Identity::kEndOfStream; }
  bool IsNoProgress() const { return identity_ == Identity::kNoProgress; }
  Kind kind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }

  // "step: message"; the result keeps its kind but is neither end-of-stream
  // nor no-progress any more.
  [[nodiscard]] Error wrap(std::string_view step) const {
    return Error(fmt::format("{}: {}", step, message_), kind_);
  }

  // The same error with another kind, for a layer that knows better what a
  // failure means (a short read of a page is damage, not end-of-stream).
  [[nodiscard]] Error as(Kind kind) const {
    Error copy(message_, kind);
    return copy;
  }

  bool operator==(const Error& other) const {
    return identity_ == other.identity_ && message_ == other.message_;
  }

 private:
  enum class Identity : unsigned char { kNone, kEndOfStream, kNoProgress };
  Error(std::string message, Identity identity)
      : message_(std::move(message)), identity_(identity) {}

  std::string message_;
  Identity identity_ = Identity::kNone;
  Kind kind_ = Kind::kOther;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return Fail("Dir option is required");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message, Error::Kind kind) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// A successful Status.
inline Status Ok() { return {}; }

}  // namespace quarvel
