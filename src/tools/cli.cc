/*
 * Turns a command line into requests to a Quarvel server and prints the answers. Run sorts the
 * arguments into words and options, finds the command in the commands() table, checks the argument
 * count and calls the command's function with a filled Context. Those functions parse their
 * arguments before they connect, and fetch the metric first where its type or digits decide the
 * next request or the output. A helper that fails has already printed its message, so its caller
 * only returns an exit status. Results go to standard output; errors, hints and the report of an
 * import go to standard error.
 */
#include "tools/cli.h"

#include <fmt/format.h>
#include <httplib.h>
#include <quarvel/client.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "tools/cli_parse.h"
#include "tools/csv_import.h"

namespace quarvel::cli {

namespace {

// Exit statuses. kFailed means that a connection, a request or a file failed; kUsage means that
// the command line itself has to change. A script can tell the two apart.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The upper end that parseRange uses when --until is absent, so a range with only --since reaches
// as far as a timestamp can.
constexpr Timestamp kLatest = std::numeric_limits<Timestamp>::max();
// Batches of different metrics travel side by side on this many connections.
constexpr int kImportConnections = 4;

// Declared ahead because the two types refer to each other: Command holds a pointer to a function
// taking a Context, and Context points to a Command.
struct Context;

// Run reads arg to decide how an option is parsed: an empty arg makes a switch that refuses a
// value, any other text makes the option require one. The text itself only shows in the help and
// the usage.
struct Option {
  std::string name;  // without the dashes
  std::string arg;   // the value's placeholder; empty for a switch
  std::string help;
};

// A row of the table in commands(). The entries there are filled by position, so a field that is
// added or moved here has to be matched in each of them.
struct Command {
  std::string name;
  std::string synopsis;  // after "quarvel "
  std::string summary;   // one line of the overview
  std::string details;   // the rest of `quarvel CMD -h`
  std::vector<Option> options;
  // Inclusive bounds on the number of words after the command's name. Run checks them before it
  // calls run, which is why the command functions index ctx.args without a check of their own.
  std::size_t min_args;
  std::size_t max_args;
  // Its result is what Run returns, so it has to be one of the exit statuses above.
  int (*run)(Context&);
};

// Run searches this list before the command's own options, so a command option with one of these
// names would never be reached.
const std::vector<Option> kGlobalOptions = {
    {"addr", "HOST:PORT",
     fmt::format("the server's binary protocol address (default {}, or $QUARVEL_ADDR)",
                 kDefaultAddr)},
    {"http", "HOST:PORT",
     fmt::format("the server's HTTP interface, used by list (default: the host of --addr, "
                 "port {})",
                 kDefaultHttpPort)},
};

struct Context {
  // Points into the table that commands() keeps. It is null until Run has matched the command
  // word, and usageError uses that to choose between the command's usage line and the general
  // advice.
  const Command* cmd = nullptr;
  std::string addr;
  // Stays empty when --http is absent; httpAddress then builds the address from addr.
  std::string http;
  std::vector<std::string> args;
  // Keyed by the name without dashes. A switch is stored with an empty value, so it has to be
  // tested with has() and not by its text. An option given twice keeps the later value.
  std::map<std::string, std::string> opts;

  bool has(const std::string& name) const { return opts.contains(name); }
  std::string get(const std::string& name, std::string fallback = "") const {
    auto it = opts.find(name);
    return it == opts.end() ? fallback : it->second;
  }
};

// ---- Output helpers ----

std::string localTime(Timestamp ts, const char* format = "%Y-%m-%d %H:%M:%S") {
  // localtime_r takes a pointer to a time_t, so the timestamp is converted first. The result is in
  // this program's time zone, not the server's.
  const std::time_t t = ts;
  std::tm tm{};
  localtime_r(&t, &tm);
  // The text and its terminating zero must fit in these 64 bytes. The longest format in use, date
  // and time with %z, takes 25 characters, as in "2024-03-01 12:00:00 +0000".
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string measures(std::uint64_t n) { return fmt::format("{} measure{}", n, n == 1 ? "" : "s"); }

std::string fixed(double v, int digits) { return fmt::format("{:.{}f}", v, digits); }

// A table printed with aligned columns: a column of numbers flush right,
// any other flush left.
struct Table {
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> rows;

  // A loose test that only decides alignment: an optional leading minus, then nothing but digits
  // and dots. "-21.5" passes, while "2024-03-01" fails on its inner dashes and "1e5" on its
  // letter. An empty text or a lone minus is not a number.
  static bool isNumber(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  }

  // Makes two passes: the first finds each column's width and alignment over all the rows, the
  // second prints. Nothing can be printed earlier, because the last row may still widen a column.
  void Print(std::FILE* out) const {
    std::vector<std::size_t> width(head.size());
    // Columns start flush right and lose that at the first cell that is not a number. The heads
    // are not tested, since they are words even above numbers.
    std::vector<bool> right(head.size(), true);
    for (std::size_t c = 0; c < head.size(); ++c) width[c] = head[c].size();
    for (const auto& row : rows) {
      // A row may be shorter than the head, which leaves its last columns blank; cells beyond the
      // head are ignored.
      for (std::size_t c = 0; c < row.size() && c < head.size(); ++c) {
        width[c] = std::max(width[c], row[c].size());
        // An empty cell says nothing about its column. The blank value that `current` shows for a
        // metric without measures therefore does not turn the numbers of that column flush left.
        if (!row[c].empty() && !isNumber(row[c])) right[c] = false;
      }
    }
    // Pads each cell to its column's width: in a column of width 5, "42" becomes three spaces and
    // "42" when flush right. Padding at the end of the line is cut again, so a flush left last
    // column leaves no trailing spaces.
    auto line = [&](const std::vector<std::string>& cells) {
      std::string s;
      for (std::size_t c = 0; c < cells.size() && c < head.size(); ++c) {
        if (c > 0) s += "  ";
        s += right[c] ? fmt::format("{:>{}}", cells[c], width[c])
                      : fmt::format("{:<{}}", cells[c], width[c]);
      }
      while (!s.empty() && s.back() == ' ') s.pop_back();
      fmt::print(out, "{}\n", s);
    };
    line(head);
    for (const auto& row : rows) line(row);
  }
};

enum class Format { kTable, kCsv, kJson };

// The JSON library adds the quotes and escapes what needs it. The text has to be valid UTF-8, as
// dump() throws otherwise.
std::string jsonString(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Rows of (name, value, is_number) printed as CSV lines, a JSON array of
// objects or a table.
struct Records {
  // The columns of the CSV and JSON forms. A row must not hold more cells than there are names,
  // because the JSON form reads names[c] for every cell.
  std::vector<std::string> names;
  // The flag matters to the JSON form alone: true writes the text as it stands, so it must already
  // be a valid JSON number, and false writes it as a quoted string.
  std::vector<std::vector<std::pair<std::string, bool>>> rows;  // text, is a number
  // Not derived from rows, because people get other text than programs do, such as a local time in
  // place of Unix seconds. Whoever adds a row has to add it to both.
  Table table;                                                  // the human form

  void Print(Format format, std::FILE* out) const {
    switch (format) {
      case Format::kTable:
        table.Print(out);
        return;
      case Format::kCsv: {
        std::string s = fmt::format("{}\n", fmt::join(names, ","));
        for (const auto& row : rows) {
          for (std::size_t c = 0; c < row.size(); ++c) {
            if (c > 0) s += ',';
            s += row[c].first;
          }
          s += '\n';
        }
        std::fputs(s.c_str(), out);
        return;
      }
      case Format::kJson: {
        // Each row goes on a line of its own, with the comma written before every row but the
        // first, so none trails. One row gives "[", a line with the object and "]"; no rows give
        // "[]" on one line.
        std::string s = "[";
        for (std::size_t r = 0; r < rows.size(); ++r) {
          s += r == 0 ? "\n  {" : ",\n  {";
          for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (c > 0) s += ", ";
            s += jsonString(names[c]) + ": ";
            s += rows[r][c].second ? rows[r][c].first : jsonString(rows[r][c].first);
          }
          s += '}';
        }
        s += rows.empty() ? "]\n" : "\n]\n";
        std::fputs(s.c_str(), out);
        return;
      }
    }
  }
};

// ---- Errors ----

std::string hintFor(std::uint16_t code, MetricID id) {
  // The code arrives as a plain number and may be one that this switch does not list; such a code
  // gets the general hint. The id only fills in the text, so a caller with several metrics has to
  // choose which one to name.
  switch (static_cast<proto::ErrorCode>(code)) {
    case proto::ErrorCode::NoMetric:
      return fmt::format(
          "there is no metric {0}; add it with `quarvel add {0} instant|cumulative "
          "DIGITS`",
          id);
    case proto::ErrorCode::Duplicate:
      return fmt::format(
          "metric {0} exists already: `quarvel info {0}` shows it, `quarvel delete "
          "{0}` removes it",
          id);
    case proto::ErrorCode::WrongMetricType:
      return "the request does not fit the metric's type (instant: a gauge, cumulative: a "
             "counter)";
    case proto::ErrorCode::WrongFracDigits:
      return "DIGITS is the number of decimal digits the metric keeps, 0 to 7";
    case proto::ErrorCode::ExpiredMeasure:
      return fmt::format(
          "a metric's timestamps must increase: metric {0} already has a measure at "
          "or after this time (`quarvel info {0}` shows its newest)",
          id);
    case proto::ErrorCode::NonMonotonicValue:
      return fmt::format(
          "metric {} is cumulative (a counter): a value below the one before it is "
          "refused",
          id);
    case proto::ErrorCode::EmptyMetricID:
      return "0 is not a metric id; use 1 to 4294967295";
    case proto::ErrorCode::InvalidRange:
      return "--since must not be after --until";
    case proto::ErrorCode::Unexpected:
      return "the server could not read the metric's data; its log says why";
    default:
      return "the server's log may say more";
  }
}

std::string errorName(const client::Error& e) {
  // An error that is not a protocol error has no code to show, so its message is used alone. A
  // protocol error adds its code, which still identifies it when the message is empty.
  if (!e.is_protocol()) return e.message();
  return fmt::format("{} (code {})", e.message().empty() ? "unknown error" : e.message(), e.code());
}

// Prints the error with its hint and returns kFailed, so that a command can end with `return
// reportError(...)`. The hint follows the kind of error: one from the protocol is explained by its
// code, any other is taken as a lost connection. The id is used for the first kind only.
int reportError(const Context& ctx, std::string_view where, const client::Error& e, MetricID id) {
  fmt::print(stderr, "quarvel: {}: {}\n", where, errorName(e));
  if (e.is_protocol()) {
    fmt::print(stderr, "hint: {}\n", hintFor(e.code(), id));
  } else {
    fmt::print(stderr, "hint: the connection to {} failed; is the server still running?\n",
               ctx.addr);
  }
  return kFailed;
}

std::string synopsis(const Command& cmd) { return fmt::format("quarvel {}", cmd.synopsis); }

// The counterpart of reportError for a wrong command line: it prints and returns kUsage. With no
// command matched yet it can only point to the list of commands.
int usageError(const Context& ctx, std::string_view message) {
  const std::string name = ctx.cmd ? fmt::format("quarvel {}", ctx.cmd->name) : "quarvel";
  fmt::print(stderr, "{}: {}\n", name, message);
  if (ctx.cmd) {
    fmt::print(stderr, "usage: {}\nRun `quarvel {} -h` for its options.\n", synopsis(*ctx.cmd),
               ctx.cmd->name);
  } else {
    fmt::print(stderr, "Run `quarvel -h` for the commands.\n");
  }
  return kUsage;
}

// ---- Arguments ----

std::optional<client::Connection> connect(const Context& ctx) {
  // An empty result means that the failure and its hint are already printed, so callers return
  // kFailed and add nothing.
  auto conn = client::Connection::Connect(ctx.addr);
  if (!conn) {
    fmt::print(stderr, "quarvel: cannot connect to {}: {}\n", ctx.addr, conn.error().message());
    fmt::print(stderr,
               "hint: is the server running? `make run` starts one on {}; --addr HOST:PORT "
               "names another\n",
               kDefaultAddr);
    return std::nullopt;
  }
  return std::move(*conn);
}

// Parses an argument with one of the cli_parse functions; a bad one is a usage
// error.
template <class T>
bool parseArg(const Context& ctx, Parsed<T> parsed, T& out, int& status) {
  // Writes exactly one of its two outputs: status on failure, out on success. A caller can
  // therefore chain several calls with || and return status after the first that fails, and only
  // that one is reported.
  if (!parsed) {
    status = usageError(ctx, parsed.error());
    return false;
  }
  out = *parsed;
  return true;
}

bool parseInt(const Context& ctx, std::string_view name, const std::string& text, int lo, int hi,
              int& out, int& status) {
  char* end = nullptr;
  // strtol reports a number too large for a long only through errno and never clears it, so a
  // value left by an earlier call would make a good number look bad.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol returns 0 for it with end at the terminator, which
  // would pass wherever lo is 0. In "12x", end stops at the x and the text is refused. The range
  // is compared as a long, before the cast below could cut the value.
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
    status = usageError(
        ctx, fmt::format("bad {} \"{}\": want a whole number {}..{}", name, text, lo, hi));
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool parseFormat(const Context& ctx, Format& out, int& status) {
  // A missing --format counts as "table", so commands call this without asking whether the option
  // was given.
  const std::string f = ctx.get("format", "table");
  if (f == "table") {
    out = Format::kTable;
  } else if (f == "csv") {
    out = Format::kCsv;
  } else if (f == "json") {
    out = Format::kJson;
  } else {
    status = usageError(ctx, fmt::format("bad --format \"{}\": want table, csv or json", f));
    return false;
  }
  return true;
}

// --since and --until (defaults: everything).
bool parseRange(const Context& ctx, Timestamp& since, Timestamp& until, int& status) {
  // The defaults are set first and replaced only by an option that is present and parses. The
  // order is checked afterwards, which also catches a lone --since or --until against the other's
  // default. Equal ends are accepted.
  since = 0;
  until = kLatest;
  if (ctx.has("since") && !parseArg(ctx, ParseTime(ctx.get("since")), since, status)) return false;
  if (ctx.has("until") && !parseArg(ctx, ParseTime(ctx.get("until")), until, status)) return false;
  if (since > until) {
    status = usageError(ctx, "--since is after --until");
    return false;
  }
  return true;
}

std::string typeName(MetricType t) {
  switch (t) {
    case MetricType::Instant:
      return "instant";
    case MetricType::Cumulative:
      return "cumulative";
  }
  // Reached for a type that has no name here, since the value comes from the server; it is shown
  // as its number.
  return fmt::format("type {}", static_cast<int>(t));
}

// The metric, or the NoMetric error printed.
std::optional<client::Metric> getMetric(const Context& ctx, client::Connection& conn, MetricID id,
                                        int& status) {
  // The answer has two levels: the outer one is empty when the request failed, the inner one when
  // the server answered that it has no such metric.
  auto metric = conn.GetMetric(id);
  if (!metric) {
    status = reportError(ctx, fmt::format("metric {}", id), metric.error(), id);
    return std::nullopt;
  }
  // An absent metric is turned into the protocol's own error, so the user sees the same code and
  // hint as when the server refuses a request for it.
  if (!*metric) {
    status = reportError(ctx, fmt::format("metric {}", id),
                         client::Error::Protocol(proto::ErrNoMetric), id);
    return std::nullopt;
  }
  return **metric;
}

// ---- Commands ----

int cmdAdd(Context& ctx) {
  int status = kOk;
  MetricID id;
  if (!parseArg(ctx, ParseMetricID(ctx.args[0]), id, status)) return status;
  MetricType type;
  const std::string& t = ctx.args[1];
  if (t == "instant" || t == "gauge") {
    type = MetricType::Instant;
  } else if (t == "cumulative" || t == "counter") {
    type = MetricType::Cumulative;
  } else {
    return usageError(ctx, fmt::format("bad type \"{}\": want instant (a gauge) or cumulative "
                                       "(a counter)",
                                       t));
  }
  int digits;
  // The range is what fits the single byte sent below, so the cast cannot change the number. The
  // tighter limit on digits is not checked here; hintFor has a text for the error code about it.
  if (!parseInt(ctx, "DIGITS", ctx.args[2], 0, 255, digits, status)) return status;
  auto conn = connect(ctx);
  if (!conn) return kFailed;
  if (auto st = conn->AddMetric({id, type, static_cast<std::uint8_t>(digits)}); !st) {
    return reportError(ctx, fmt::format("add {}", id), st.error(), id);
  }
  fmt::print("added metric {}: {}, {} digit{}\n", id, typeName(type), digits,
             digits == 1 ? "" : "s");
  return kOk;
}

int cmdInfo(Context& ctx) {
  int status = kOk;
  MetricID id;
  if (!parseArg(ctx, ParseMetricID(ctx.args[0]), id, status)) return status;
  auto conn = connect(ctx);
  if (!conn) return kFailed;
  auto metric = getMetric(ctx, *conn, id, status);
  if (!metric) return status;
  // A second request, because the metric's description holds its type and digits but not its
  // newest measure.
  auto current = conn->ListCurrentValues({id});
  if (!current) return reportError(ctx, fmt::format("info {}", id), current.error(), id);
  std::string newest = "none (no measures)";
  // A timestamp of 0 marks a metric that exists but has no measures. The answer may also be empty,
  // so that is tested before front() is used.
  if (!current->empty() && current->front().timestamp != 0) {
    const auto& c = current->front();
    newest = fmt::format("{} ({}) value {}", localTime(c.timestamp, "%Y-%m-%d %H:%M:%S %z"),
                         c.timestamp, fixed(c.value, metric->frac_digits));
  }
  fmt::print("metric  {}\ntype    {}\ndigits  {}\nnewest  {}\n", id, typeName(metric->metric_type),
             metric->frac_digits, newest);
  return kOk;
}

int cmdDelete(Context& ctx) {
  int status = kOk;
  MetricID id;
  if (!parseArg(ctx, ParseMetricID(ctx.args[0]), id, status)) return status;
  auto conn = connect(ctx);
  if (!conn) return kFailed;
  // The switch chooses between two requests. This branch returns on its own, so the metric itself
  // is never deleted when only its measures were meant to go.
  if (ctx.has("measures")) {
    if (auto st = conn->DeleteMeasures({id, 0}); !st) {
      return reportError(ctx, fmt::format("delete {} --measures", id), st.error(), id);
    }
    fmt::print("deleted the measures of metric {}\n", id);
    return kOk;
  }
  if (auto st = conn->DeleteMetric(id); !st) {
    return reportError(ctx, fmt::format("delete {}", id), st.error(), id);
  }
  fmt::print("deleted metric {}\n", id);
  return kOk;
}

int cmdAppend(Context& ctx) {
  int status = kOk;
  MetricID id = 0;
  Timestamp ts = 0;
  double value = 0;
  // The || stops at the first bad argument, so one message is printed and status belongs to it.
  // Nothing is sent unless all three parse.
  if (!parseArg(ctx, ParseMetricID(ctx.args[0]), id, status) ||
      !parseArg(ctx, ParseTime(ctx.args[1]), ts, status) ||
      !parseArg(ctx, ParseValue(ctx.args[2]), value, status)) {
    return status;
  }
  auto conn = connect(ctx);
  if (!conn) return kFailed;
  if (auto st = conn->AppendMeasures({id, {{ts, value}}}); !st) {
    return reportError(ctx, fmt::format("append {} {}", id, ts), st.error(), id);
  }
  // The value is echoed as it was typed, not as a double printed back.
  fmt::print("appended to metric {}: {} {}\n", id, ts, ctx.args[2]);
  return kOk;
}

int cmdImport(Context& ctx) {
  const std::string& path = ctx.args[0];
  // The file is closed once, on every way out; standard input is left open.
  auto closeFile = [](std::FILE* f) {
    if (f != stdin) std::fclose(f);
  };
  // Owns the file from here on, so the early returns for bad options or failed connections need no
  // close of their own. The deleter is not called for a null pointer, which covers a failed open.
  std::unique_ptr<std::FILE, decltype(closeFile)> file(
      path == "-" ? stdin : std::fopen(path.c_str(), "r"), closeFile);
  std::FILE* in = file.get();
  if (in == nullptr) {
    fmt::print(stderr, "quarvel: import: cannot open {}: {}\n", path, std::strerror(errno));
    return kFailed;
  }
  ImportOptions opts;
  if (ctx.has("from-line")) {
    int status = kOk;
    int from = 1;
    if (!parseInt(ctx, "--from-line", ctx.get("from-line"), 1, std::numeric_limits<int>::max(),
                  from, status)) {
      return status;
    }
    // parseInt has ensured that the number is at least 1, so it keeps its value when it becomes
    // unsigned.
    opts.first_line = static_cast<std::uint64_t>(from);
  }
  if (!ctx.has("quiet")) {
    opts.progress = stderr;
    opts.progress_is_terminal = ::isatty(STDERR_FILENO) == 1;
  }
  struct stat st {};
  // Only a regular file has a size that tells how much there is to read. For a pipe or a terminal
  // total_bytes keeps its default.
  if (::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
    opts.total_bytes = static_cast<std::uint64_t>(st.st_size);
  }
  int connections = kImportConnections;
  if (ctx.has("connections")) {
    int status = kOk;
    if (!parseInt(ctx, "--connections", ctx.get("connections"), 1, 64, connections, status)) {
      return status;
    }
  }
  // All connections are opened before a line is sent, so if one of them fails the import ends with
  // nothing stored.
  std::vector<client::Connection> conns;
  for (int i = 0; i < connections; ++i) {
    auto conn = connect(ctx);
    if (!conn) {
      return kFailed;
    }
    conns.push_back(std::move(*conn));
  }
  // Takes the connections over and returns when the import has ended, for good or bad. The outcome
  // says why it stopped and how much was stored; the rest of this function only reports it.
  const ImportOutcome out = ImportCsv(std::move(conns), in, opts);
  file.reset();
  const double secs = std::chrono::duration<double>(out.elapsed).count();
  const std::string where = fmt::format("import {}", path);
  // A line of 0 means that the exact line is not known. The message then names the range it lies
  // in, such as "a line of 101..150".
  auto lineText = [&] {
    return out.line ? fmt::format("line {}", out.line)
                    : fmt::format("a line of {}..{}", out.first_line, out.last_line);
  };
  // A stop in the file itself (a line that does not parse or cannot be read)
  // comes before anything after it is sent. A refusal comes back from one
  // connection while the others may have sent later lines of other metrics.
  auto storedNote = [&] {
    const bool inFile =
        out.stop == ImportOutcome::Stop::kParse || out.stop == ImportOutcome::Stop::kRead;
    // The warning is needed only when batches ran side by side and the stop came from a
    // connection. With a single connection, or a stop in the file itself, the lines before the
    // stop are the whole story.
    const std::string others =
        !inFile && connections > 1
            ? "; later lines of other metrics may be stored (--connections 1 avoids that)"
            : "";
    if (inFile) {
      fmt::print(stderr,
                 "quarvel: {}: {} stored; the lines before line {} are stored, it and the lines "
                 "after it are not\n",
                 where, measures(out.stored), out.line);
    } else if (out.line) {
      fmt::print(stderr,
                 "quarvel: {}: {} stored; the lines before line {} are stored, it and the later "
                 "lines of metric {} are not{}\n",
                 where, measures(out.stored), out.line, out.metric_id, others);
    } else {
      // Without an exact line only the start of the range is certain: for 101..150, the lines
      // before 101 are stored and any part of the range may be.
      fmt::print(stderr,
                 "quarvel: {}: {} stored; the lines before line {} are stored, some of lines "
                 "{}..{} may be{}\n",
                 where, measures(out.stored), out.first_line, out.first_line, out.last_line,
                 others);
    }
  };
  switch (out.stop) {
    case ImportOutcome::Stop::kNone:
      // The summary goes to standard error like the progress. The rate is guarded against an
      // elapsed time of zero, which would divide by it.
      fmt::print(stderr, "imported {} from {} ({} lines) in {:.2f} s, {:.0f} measures/s\n",
                 measures(out.stored), path, out.lines, secs, secs > 0 ? out.stored / secs : 0.0);
      return kOk;
    case ImportOutcome::Stop::kParse:
      fmt::print(stderr, "quarvel: {}: line {}: {}\n", where, out.line, out.message);
      fmt::print(stderr,
                 "hint: each line is metric,timestamp,value (a header line may come first); "
                 "after fixing it, --from-line {} goes on from there\n",
                 out.line);
      storedNote();
      return kFailed;
    case ImportOutcome::Stop::kRefused:
      // This case reads out.error, so an outcome with this stop has to carry one. The other cases
      // use out.message instead.
      fmt::print(stderr, "quarvel: {}: {}: metric {}: {}\n", where, lineText(), out.metric_id,
                 errorName(*out.error));
      fmt::print(stderr, "hint: {}\n", hintFor(out.error->code(), out.metric_id));
      storedNote();
      return kFailed;
    case ImportOutcome::Stop::kFailure:
      fmt::print(stderr, "quarvel: {}: {}: {}\n", where, lineText(), out.message);
      fmt::print(stderr, "hint: the connection to {} failed; is the server still running?\n",
                 ctx.addr);
      storedNote();
      return kFailed;
    case ImportOutcome::Stop::kRead:
      fmt::print(stderr, "quarvel: {}: line {}: {}\n", where, out.line, out.message);
      storedNote();
      return kFailed;
  }
  // Reached only by a stop that the switch does not list; it counts as a failure rather than a
  // success.
  return kFailed;
}

// Writes text in large pieces; standard output may be a pipe to a slow reader.
class OutBuffer {
 public:
  explicit OutBuffer(std::FILE* out) : out_(out) {}
  // The destructor writes what is left, so a function that returns early or at its end still
  // delivers its last piece. The stream must outlive this object, which does not close it.
  ~OutBuffer() { Flush(); }
  fmt::memory_buffer& buf() { return buf_; }
  void MaybeFlush() {
    // Text is added first and the size tested after, so the buffer may pass 65536 bytes by the
    // length of the last addition; that is harmless, as it grows as needed.
    if (buf_.size() >= (1 << 16)) Flush();
  }
  void Flush() {
    std::fwrite(buf_.data(), 1, buf_.size(), out_);
    buf_.clear();
  }

 private:
  std::FILE* out_;
  fmt::memory_buffer buf_;
};

int cmdExport(Context& ctx) {
  int status = kOk;
  MetricID id;
  if (!parseArg(ctx, ParseMetricID(ctx.args[0]), id, status)) return status;
  Timestamp since, until;
  if (!parseRange(ctx, since, until, status)) return status;
  // Whether a bound was given is asked of the options, not of since and until, which parseRange
  // has already filled with defaults. Without bounds the request for all measures is used.
  const bool whole = !ctx.has("since") && !ctx.has("until");
  auto conn = connect(ctx);
  if (!conn) return kFailed;
  auto metric = getMetric(ctx, *conn, id, status);
  if (!metric) return status;
  const int digits = metric->frac_digits;
  OutBuffer out(stdout);
  if (!ctx.has("no-header"))
    fmt::format_to(std::back_inserter(out.buf()), "metric,timestamp,value\n");
  // A generic lambda, because the two metric types are listed by different calls and this needs no
  // more of the result than reverse iterators and the fields timestamp and value. The digits come
  // from the metric, so a value of 21.5 with two digits is written as 21.50.
  auto emit = [&](const auto& measures) {
    // Listings come newest first; the file goes oldest first, as import reads it.
    for (auto it = measures.rbegin(); it != measures.rend(); ++it) {
      fmt::format_to(std::back_inserter(out.buf()), "{},{},{:.{}f}\n", id, it->timestamp, it->value,
                     digits);
      out.MaybeFlush();
    }
  };
  const std::string where = fmt::format("export {}", id);
  if (metric->metric_type == MetricType::Instant) {
    auto m =
        whole ? conn->ListAllInstantMeasures(id) : conn->ListInstantMeasures({id, since, until, 0});
    if (!m) return reportError(ctx, where, m.error(), id);
    emit(*m);
  } else {
    auto m = whole ? conn->ListAllCumulativeMeasures(id)
                   : conn->ListCumulativeMeasures({id, since, until, 0});
    if (!m) return reportError(ctx, where, m.error(), id);
    emit(*m);
  }
  return kOk;
}

// The name of a period: its date and hour, its date, or its year and month.
std::string periodLabel(Timestamp period, GroupBy group) {
  switch (group) {
    case GroupBy::GroupByHour:
      return localTime(period, "%Y-%m-%d %H:00");
    case GroupBy::GroupByDay:
      return localTime(period, "%Y-%m-%d");
    case GroupBy::GroupByMonth:
      return localTime(period, "%Y-%m");
  }
  // Reached for a grouping without a label above; the period is then shown as its plain number.
  return std::to_string(period);
}

int cmdQuery(Context& ctx) {
  int status = kOk;
  MetricID id;
  if (!parseArg(ctx, ParseMetricID(ctx.args[0]), id, status)) return status;
  // Options are optional to Run, so a required one has to be checked by the command itself.
  if (!ctx.has("group")) return usageError(ctx, "--group hour|day|month is required");
  GroupBy group;
  const std::string g = ctx.get("group");
  if (g == "hour") {
    group = GroupBy::GroupByHour;
  } else if (g == "day") {
    group = GroupBy::GroupByDay;
  } else if (g == "month") {
    group = GroupBy::GroupByMonth;
  } else {
    return usageError(ctx, fmt::format("bad --group \"{}\": want hour, day or month", g));
  }
  Timestamp since, until;
  if (!parseRange(ctx, since, until, status)) return status;
  // 0 is what the request carries when the option is absent.
  int firstHour = 0, lastDay = 0;
  if (ctx.has("first-hour") &&
      !parseInt(ctx, "--first-hour", ctx.get("first-hour"), 0, 23, firstHour, status)) {
    return status;
  }
  if (ctx.has("last-day") &&
      !parseInt(ctx, "--last-day", ctx.get("last-day"), 0, 31, lastDay, status)) {
    return status;
  }
  std::uint8_t funcs = AggregateMin | AggregateMax | AggregateAvg;
  if (ctx.has("aggregates")) {
    funcs = 0;
    // The view needs a string that outlives it. at() refers to the one stored in ctx, whereas
    // get() returns a copy that would be gone after this line.
    std::string_view list = ctx.opts.at("aggregates");
    while (true) {
      const std::size_t comma = list.find(',');
      // For "min,max" the comma is at 3: name is "min", the four characters up to and including
      // the comma are dropped, and "max" is left. No comma is then found, so substr takes the rest
      // and the loop ends. An empty entry, as in "min,", matches no name and is refused; a
      // repeated one only sets its bit again.
      const std::string_view name = list.substr(0, comma);
      if (name == "min") {
        funcs |= AggregateMin;
      } else if (name == "max") {
        funcs |= AggregateMax;
      } else if (name == "avg") {
        funcs |= AggregateAvg;
      } else {
        return usageError(ctx, fmt::format("bad aggregate \"{}\" in --aggregates: want min, max "
                                           "or avg, separated by commas",
                                           name));
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  Format format;
  if (!parseFormat(ctx, format, status)) return status;
  auto conn = connect(ctx);
  if (!conn) return kFailed;
  auto metric = getMetric(ctx, *conn, id, status);
  if (!metric) return status;
  // This can be judged only now, because the type comes from the server. Leaving --aggregates out
  // is fine for either type, so the test is whether the option was given and not what funcs holds.
  if (metric->metric_type != MetricType::Instant && ctx.has("aggregates")) {
    return usageError(ctx, fmt::format("metric {} is cumulative: --aggregates applies to instant "
                                       "metrics only (cumulative periods give end and increase)",
                                       id));
  }
  const int digits = metric->frac_digits;
  const std::string where = fmt::format("query {}", id);
  Records rec;
  rec.table.head = {"period", "since", "until"};
  rec.names = {"period", "since", "until"};
  // Adds a column to both forms at once. The order of these calls has to match the order of the
  // cell() calls for each row, or values would land under the wrong head.
  auto head = [&](const std::string& name) {
    rec.names.push_back(name);
    rec.table.head.push_back(name);
  };
  // Starts a row in both forms with the three leading cells; cell() appends to the last row, so
  // row() has to come first. Programs get Unix seconds, the table gets local times.
  auto row = [&](std::uint32_t period, Timestamp s, Timestamp u) {
    rec.rows.push_back(
        {{std::to_string(period), true}, {std::to_string(s), true}, {std::to_string(u), true}});
    rec.table.rows.push_back({periodLabel(period, group), localTime(s), localTime(u)});
  };
  // Stored values keep the metric's digits; the decoded double may be off in
  // its last bits, so every form prints them with exactly those digits. An
  // average is computed: machine forms get it in full.
  auto cell = [&](double v, bool average) {
    // "{}" prints the shortest text that reads back as the same double. The table gives an average
    // two digits more than the metric keeps, but at most nine: a metric with 2 digits shows four,
    // one with 7 shows nine.
    rec.rows.back().push_back({average ? fmt::format("{}", v) : fixed(v, digits), true});
    rec.table.rows.back().push_back(fixed(v, average ? std::min(digits + 2, 9) : digits));
  };
  if (metric->metric_type == MetricType::Instant) {
    client::ListInstantPeriodsReq req{id, since, until, group, funcs, firstHour, lastDay};
    auto periods = conn->ListInstantPeriods(req);
    if (!periods) return reportError(ctx, where, periods.error(), id);
    if (funcs & AggregateMin) head("min");
    if (funcs & AggregateMax) head("max");
    if (funcs & AggregateAvg) head("avg");
    // The answer is walked backwards to print the oldest period first. The bits are tested in the
    // same order as for the heads above, so that each value meets its column.
    for (auto it = periods->rbegin(); it != periods->rend(); ++it) {
      row(it->period, it->since, it->until);
      if (funcs & AggregateMin) cell(it->min, false);
      if (funcs & AggregateMax) cell(it->max, false);
      if (funcs & AggregateAvg) cell(it->avg, true);
    }
  } else {
    client::ListCumulativePeriodsReq req{id, since, until, group, firstHour, lastDay};
    auto periods = conn->ListCumulativePeriods(req);
    if (!periods) return reportError(ctx, where, periods.error(), id);
    head("end");
    head("increase");
    for (auto it = periods->rbegin(); it != periods->rend(); ++it) {
      row(it->period, it->since, it->until);
      cell(it->end_value, false);
      cell(it->total, false);
    }
  }
  rec.Print(format, stdout);
  return kOk;
}

int cmdCurrent(Context& ctx) {
  int status = kOk;
  std::vector<MetricID> ids;
  for (const std::string& a : ctx.args) {
    MetricID id;
    if (!parseArg(ctx, ParseMetricID(a), id, status)) return status;
    ids.push_back(id);
  }
  Format format;
  if (!parseFormat(ctx, format, status)) return status;
  auto conn = connect(ctx);
  if (!conn) return kFailed;
  auto current = conn->ListCurrentValues(ids);
  // A failure concerns the whole request, so the first id fills in the hint. There always is one,
  // as the table asks for at least one argument.
  if (!current) return reportError(ctx, "current", current.error(), ids.front());
  Records rec;
  rec.names = {"metric", "timestamp", "value"};
  rec.table.head = {"metric", "time", "value"};
  for (const auto& c : *current) {
    // Printed with the metric's digits, as stored.
    std::string value = fmt::format("{}", c.value);
    // The current value comes without its digits, so each metric costs one more request. If that
    // fails the value keeps its shortest form, and the command goes on.
    auto m = conn->GetMetric(c.metric_id);
    if (m && *m) value = fixed(c.value, (*m)->frac_digits);
    rec.rows.push_back(
        {{std::to_string(c.metric_id), true}, {std::to_string(c.timestamp), true}, {value, true}});
    // A timestamp of 0 means no measures. The table says so and leaves the value blank; the
    // machine forms keep the zero, so their columns stay numeric.
    rec.table.rows.push_back({std::to_string(c.metric_id),
                              c.timestamp ? localTime(c.timestamp) : "(no measures)",
                              c.timestamp ? value : ""});
  }
  rec.Print(format, stdout);
  // Metrics the server does not know are left out of the answer.
  int result = kOk;
  // Missing metrics are looked for after the output, so the values that were found are printed in
  // any case. Each missing id gets its own error, and a single one makes the command fail.
  for (MetricID id : ids) {
    const bool found =
        std::any_of(current->begin(), current->end(),
                    [&](const client::CurrentValue& c) { return c.metric_id == id; });
    if (!found) {
      result = reportError(ctx, fmt::format("current {}", id),
                           client::Error::Protocol(proto::ErrNoMetric), id);
    }
  }
  return result;
}

int cmdPing(Context& ctx) {
  // Taken before the connection is made, so the time printed includes connecting as well as the
  // request and its answer.
  const auto start = std::chrono::steady_clock::now();
  auto conn = connect(ctx);
  if (!conn) return kFailed;
  // Metric 0 never exists: the cheapest request with an answer.
  auto m = conn->GetMetric(0);
  // Only a failed request counts. An answer that the metric does not exist is the expected one and
  // leaves m set.
  if (!m) return reportError(ctx, "ping", m.error(), 0);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} answered in {:.2f} ms\n", ctx.addr, ms);
  return kOk;
}

// host:port of the HTTP interface.
std::pair<std::string, int> httpAddress(const Context& ctx) {
  std::string hostPort = ctx.http;
  // Without --http the host of --addr is kept and its port replaced by the default HTTP port.
  if (hostPort.empty()) {
    const std::size_t colon = ctx.addr.rfind(':');
    std::string host = colon == std::string::npos ? ctx.addr : ctx.addr.substr(0, colon);
    hostPort = fmt::format("{}:{}", host, kDefaultHttpPort);
  }
  // The last colon is searched for, so that those inside a bracketed IPv6 address are passed over:
  // "[::1]:9000" splits into "[::1]" and 9000. With no colon, substr takes the entire text and the
  // default port stays.
  const std::size_t colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon);
  int port = kDefaultHttpPort;
  if (colon != std::string::npos) port = std::atoi(hostPort.c_str() + colon + 1);
  // An address such as ":9000" names a port alone and means this machine.
  if (host.empty()) host = "127.0.0.1";
  // The brackets only separate an IPv6 address from its port. They are dropped here, so "[::1]" is
  // handed on as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

// Text for a CSV or table cell: a string goes without its JSON quotes, null becomes empty, and
// anything else keeps its JSON form.
std::string jsonCell(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

int cmdList(Context& ctx) {
  int status = kOk;
  Format format;
  if (!parseFormat(ctx, format, status)) return status;
  const auto [host, port] = httpAddress(ctx);
  httplib::Client http(host, port);
  http.set_connection_timeout(5);
  http.set_read_timeout(60);
  auto res = http.Get("/api/v1/metrics");
  if (!res) {
    fmt::print(stderr, "quarvel: list: cannot reach the HTTP interface at {}:{}: {}\n", host, port,
               httplib::to_string(res.error()));
    fmt::print(stderr,
               "hint: the binary protocol has no request that lists metrics, so list asks the "
               "HTTP interface; the server serves it when its INI file sets httpPort (the "
               "shipped config/database.ini sets {}); --http HOST:PORT names another\n",
               kDefaultHttpPort);
    return kFailed;
  }
  // With false as the last argument a malformed body gives a discarded value instead of an
  // exception. That value is neither an object nor an array, so it falls through to the message
  // about the JSON list. The ordered type keeps the fields in the server's order, where the plain
  // one would sort them.
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(res->body, nullptr, false);
  if (res->status != 200) {
    std::string what = fmt::format("HTTP {}", res->status);
    // The status is reported in any case; the server's own explanation is added only if the body
    // parsed to an object with that field.
    if (body.is_object() && body.contains("error")) what += ": " + jsonCell(body["error"]);
    fmt::print(stderr, "quarvel: list: GET /api/v1/metrics: {}\n", what);
    return kFailed;
  }
  // Accepts both a bare array and an object that holds the array under "metrics".
  if (body.is_object() && body.contains("metrics")) body = body["metrics"];
  if (!body.is_array()) {
    fmt::print(stderr, "quarvel: list: GET /api/v1/metrics: the answer is not a JSON list\n");
    return kFailed;
  }
  // JSON output is the server's list printed again, so nested values and types survive. The code
  // below serves only CSV and the table.
  if (format == Format::kJson) {
    fmt::print("{}\n", body.dump(2));
    return kOk;
  }
  // The columns are the fields the server reports, in its order.
  Records rec;
  // A first pass collects the fields of all the items, because a later one may have a field that
  // the first lacks. Items with id and type, then id and digits, give the columns id, type,
  // digits, and the first row has an empty digits cell.
  for (const auto& item : body) {
    if (!item.is_object()) continue;
    for (const auto& [key, _] : item.items()) {
      if (std::find(rec.names.begin(), rec.names.end(), key) == rec.names.end()) {
        rec.names.push_back(key);
      }
    }
  }
  rec.table.head = rec.names;
  for (const auto& item : body) {
    if (!item.is_object()) continue;
    rec.rows.emplace_back();
    rec.table.rows.emplace_back();
    for (const std::string& name : rec.names) {
      const std::string text = item.contains(name) ? jsonCell(item[name]) : "";
      // The number flag is not read by the CSV and table forms, the only ones that get here.
      rec.rows.back().push_back({text, true});
      rec.table.rows.back().push_back(text);
    }
  }
  rec.Print(format, stdout);
  return kOk;
}

const std::string kTimes =
    "Times are Unix seconds (1700000000) or RFC 3339 (2024-03-01T12:00:00Z, "
    "2024-03-01T13:00:00+01:00).";

const std::vector<Command>& commands() {
  // Built at the first call and kept until the program ends, so ctx.cmd can hold a pointer to an
  // entry. The two numbers in each entry are the least and the most arguments after the command's
  // name.
  static const std::vector<Command> kCommands = {
      {"add",
       "add ID instant|cumulative DIGITS",
       "add a metric",
       "Adds a metric. instant: a gauge (any value, e.g. a temperature); cumulative: a counter\n"
       "whose values never decrease (e.g. an energy meter). DIGITS is the number of decimal\n"
       "digits kept, 0 to 7.\n\nExample: quarvel add 1001 instant 2",
       {},
       3,
       3,
       cmdAdd},
      {"info",
       "info ID",
       "a metric's type, digits and newest measure",
       "Prints a metric's type, its digits and its newest measure.\n\nExample: quarvel info 1001",
       {},
       1,
       1,
       cmdInfo},
      {"delete",
       "delete ID [--measures]",
       "delete a metric, or only its measures",
       "Deletes a metric and all its measures; with --measures only the measures, keeping the\n"
       "metric with its type and digits.\n\nExample: quarvel delete 1001",
       {{"measures", "", "delete every measure but keep the metric"}},
       1,
       1,
       cmdDelete},
      {"list",
       "list [--format table|csv|json]",
       "every metric (over the HTTP interface)",
       "Lists every metric the server holds, with the fields its HTTP interface reports.\n"
       "The binary protocol has no request that lists metrics, so this command asks the\n"
       "HTTP interface (GET /api/v1/metrics on --http, by default port 8080 of --addr's host).\n\n"
       "Example: quarvel list",
       {{"format", "FORMAT", "table (default), csv or json"}},
       0,
       0,
       cmdList},
      {"append",
       "append ID TIME VALUE",
       "append one measure",
       "Appends one measure. A metric's timestamps must increase; a cumulative metric's values\n"
       "must not decrease.\n" +
           kTimes + "\n\nExample: quarvel append 1001 2024-03-01T12:00:00Z 21.5",
       {},
       3,
       3,
       cmdAppend},
      {"import",
       "import FILE.csv",
       "append the measures of a CSV file",
       "Appends the lines metric,timestamp,value of a CSV file (\"-\": standard input); a\n"
       "header line may come first. Consecutive lines of one metric go as one batch. Progress\n"
       "goes to standard error. The import stops at the first line that does not parse or that\n"
       "the server refuses, and says which; the measures before it stay stored.\n" +
           kTimes + "\n\nExample: quarvel import examples/sample.csv",
       {{"from-line", "N", "skip the lines before line N (to go on after a stop)"},
        {"connections", "N",
         fmt::format("send the batches of different metrics over N connections (default {})",
                     kImportConnections)},
        {"quiet", "", "no progress output"}},
       1,
       1,
       cmdImport},
      {"export",
       "export ID [--since TIME] [--until TIME]",
       "the measures of a metric as CSV",
       "Writes the measures of a metric, oldest first, as the CSV lines that import reads.\n" +
           kTimes + "\n\nExample: quarvel export 1001 --since 2024-03-01T00:00:00Z > out.csv",
       {{"since", "TIME", "the first time to include (default: the oldest measure)"},
        {"until", "TIME", "the last time to include (default: the newest measure)"},
        {"no-header", "", "leave out the header line"}},
       1,
       1,
       cmdExport},
      {"query",
       "query ID --group hour|day|month [options]",
       "aggregates per hour, day or month",
       "Lists per-period aggregates, oldest period first: for an instant metric the minimum,\n"
       "maximum and average; for a cumulative one the value at the period's end and the\n"
       "increase over the period. Periods are calendar periods of the server's local time\n"
       "zone; the table names them in this program's zone. since/until of a period are the\n"
       "newest measure before it and its own newest measure.\n" +
           kTimes + "\n\nExample: quarvel query 1001 --group day --aggregates min,max",
       {{"group", "hour|day|month", "the period (required)"},
        {"since", "TIME", "the first time to include (default: everything)"},
        {"until", "TIME", "the last time to include (default: everything)"},
        {"aggregates", "LIST", "instant metrics: some of min,max,avg (default: all three)"},
        {"first-hour", "H", "days begin at H o'clock (0-23)"},
        {"last-day", "D", "months end on day D (1-31)"},
        {"format", "FORMAT", "table (default), csv or json"}},
       1,
       1,
       cmdQuery},
      {"current",
       "current ID...",
       "the newest measure of metrics",
       "Prints the newest measure of each metric named.\n\nExample: quarvel current 1001 1002",
       {{"format", "FORMAT", "table (default), csv or json"}},
       1,
       65535,
       cmdCurrent},
      {"ping",
       "ping",
       "check that the server answers",
       "Connects, sends one request and prints how long the answer took.\n\nExample: quarvel ping",
       {},
       0,
       0,
       cmdPing},
  };
  return kCommands;
}

void printOptions(std::FILE* out, const std::vector<Option>& options) {
  // The widest label is found first, so that the help texts of a list start in the same column.
  std::size_t width = 0;
  auto label = [](const Option& o) {
    return o.arg.empty() ? fmt::format("--{}", o.name) : fmt::format("--{} {}", o.name, o.arg);
  };
  for (const auto& o : options) width = std::max(width, label(o).size());
  for (const auto& o : options) fmt::print(out, "  {:<{}}  {}\n", label(o), width, o.help);
}

// The stream is the caller's choice: standard output when help was asked for, standard error when
// the command is missing.
void printOverview(std::FILE* out) {
  fmt::print(out,
             "quarvel: the Quarvel database from the command line.\n\n"
             "Usage: quarvel [--addr HOST:PORT] COMMAND [ARGS]\n\nCommands:\n");
  std::size_t width = 0;
  for (const auto& c : commands()) width = std::max(width, c.synopsis.size());
  for (const auto& c : commands()) fmt::print(out, "  {:<{}}  {}\n", c.synopsis, width, c.summary);
  fmt::print(out, "\nOptions (anywhere on the line):\n");
  printOptions(out, kGlobalOptions);
  fmt::print(out, "\n{}\nRun `quarvel COMMAND -h` for a command's details.\n", kTimes);
}

void printCommandUsage(const Command& cmd) {
  fmt::print("usage: {}\n\n{}\n", synopsis(cmd), cmd.details);
  if (!cmd.options.empty()) {
    fmt::print("\nOptions:\n");
    printOptions(stdout, cmd.options);
  }
  fmt::print("\nGlobal options:\n");
  printOptions(stdout, kGlobalOptions);
}

// "-x..." or "--x..." but not a negative number.
bool isOption(const std::string& a) {
  // A lone "-" is a word, so that import can take it for standard input. "-5" and "-.5" are words
  // too, so a negative value needs no "--" before it.
  if (a.size() < 2 || a[0] != '-') return false;
  const char c = a[1];
  return !((c >= '0' && c <= '9') || c == '.');
}

const Option* findOption(const std::vector<Option>& options, const std::string& name) {
  for (const auto& o : options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  Context ctx;
  const char* envAddr = std::getenv("QUARVEL_ADDR");
  // An empty variable counts as unset. This is only the starting value, which --addr replaces
  // below.
  ctx.addr = envAddr != nullptr && *envAddr != '\0' ? envAddr : kDefaultAddr;
  std::vector<std::string> words;  // the command and its arguments
  bool onlyWords = false;
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (onlyWords || !isOption(a)) {
      if (words.empty() && a == "help") {
        help = true;
        continue;
      }
      words.push_back(a);
      continue;
    }
    // Everything after "--" is a word, even if it begins with a dash. The marker itself is
    // dropped.
    if (a == "--") {
      onlyWords = true;
      continue;
    }
    // One dash or two make no difference: "-addr" and "--addr" both give "addr".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first equals sign, so later ones stay in the value. The value is copied out
    // before the name is cut, as the cut removes it.
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Only noted here, not acted on, because the command whose help is wanted may still follow.
    if (name == "h" || name == "help") {
      help = true;
      continue;
    }
    // An option's meaning depends on the command, so the command is looked up at the first option
    // that follows its word. In `query 7 --group day` this is how "day" is known to belong to
    // --group. Before the command word only the global options are known.
    if (!ctx.cmd && !words.empty()) {
      for (const auto& c : commands()) {
        if (c.name == words.front()) ctx.cmd = &c;
      }
      if (!ctx.cmd) {
        return usageError(ctx, fmt::format("unknown command \"{}\"", words.front()));
      }
    }
    const Option* opt = findOption(kGlobalOptions, name);
    if (!opt && ctx.cmd) opt = findOption(ctx.cmd->options, name);
    if (!opt) return usageError(ctx, fmt::format("unknown option --{}", name));
    if (opt->arg.empty()) {
      if (value) return usageError(ctx, fmt::format("--{} takes no value", name));
      // A switch is given an empty value so that it is stored like any other option and has()
      // finds it.
      value = "";
    } else if (!value) {
      if (i + 1 >= args.size()) return usageError(ctx, fmt::format("--{} needs a value", name));
      // The next argument is taken whatever it looks like, even with a leading dash, and the index
      // moves on so that it is not read again as a word or an option.
      value = args[++i];
    }
    if (name == "addr") {
      ctx.addr = *value;
    } else if (name == "http") {
      ctx.http = *value;
    } else {
      ctx.opts[name] = *value;
    }
  }
  // A line without a command is correct only when help was asked for; otherwise the same text is
  // printed as an error.
  if (words.empty()) {
    if (help) {
      printOverview(stdout);
      return kOk;
    }
    printOverview(stderr);
    return kUsage;
  }
  // Needed when no option followed the command word, since the loop looks the command up only on
  // meeting one.
  if (!ctx.cmd) {
    for (const auto& c : commands()) {
      if (c.name == words.front()) ctx.cmd = &c;
    }
    if (!ctx.cmd) return usageError(ctx, fmt::format("unknown command \"{}\"", words.front()));
  }
  // Comes before the count of arguments is checked, so that `quarvel add -h` works without the
  // three that add needs.
  if (help) {
    printCommandUsage(*ctx.cmd);
    return kOk;
  }
  ctx.args.assign(words.begin() + 1, words.end());
  if (ctx.args.size() < ctx.cmd->min_args || ctx.args.size() > ctx.cmd->max_args) {
    return usageError(
        ctx, ctx.args.size() < ctx.cmd->min_args ? "missing arguments" : "too many arguments");
  }
  return ctx.cmd->run(ctx);
}

}  // namespace quarvel::cli
