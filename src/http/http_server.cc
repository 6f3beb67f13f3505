// The routes of the HTTP interface, its request counters and the Prometheus
// page.
//
// cpp-httplib parses, routes and writes; each connection is served on a
// thread of its own (the task queue below starts one per accepted socket) by
// the Transport's loop, the model of the binary protocol: a handler blocks on
// the database's operation, which answers once the change is durable, and
// other connections are not held up by it. The read, write and keep-alive
// timeouts bound how long a slow or idle client keeps a thread.
#include "http/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "foundation/stats.h"
#include "platform/thread.h"
#include "http/csv_import.h"
#include "http/params.h"
#include "http/responses.h"
#include "http/transport.h"
#include "http/web_assets.h"
#include "protocol/proto.h"
#include "server/database.h"
#include "server/query.h"

namespace quarvel::http {

namespace {

// ---- request counters, by route and status ----

enum Route : int {
  kRouteMetricsList,
  kRouteMetricGet,
  kRouteMetricPut,
  kRouteMetricDelete,
  kRouteImport,
  kRouteMeasures,
  kRoutePeriods,
  kRouteCurrent,
  kRouteMeasuresDelete,
  kRoutePrometheus,
  kRouteHealthz,
  kRouteReadyz,
  kRoutePage,
  kRouteOther,
  kRouteCount,
};
constexpr std::array<std::string_view, kRouteCount> kRouteNames = {
    "metrics_list", "metric_get", "metric_put", "metric_delete", "import",
    "measures",     "periods",    "current",    "measures_delete", "prometheus",
    "healthz",      "readyz",     "page",       "other"};
constexpr std::array<int, 11> kStatuses = {200, 201, 400, 404, 405, 409, 413, 422, 500, 503, 0};

struct HttpCounters {
  std::array<std::array<std::atomic<std::uint64_t>, kStatuses.size()>, kRouteCount> requests{};
  std::atomic<std::int64_t> connections_open{0};
  std::atomic<std::uint64_t> connections_accepted{0};
};

HttpCounters& counters() {
  static HttpCounters c;
  return c;
}

// The route a handler of this thread serves (set by the handler's wrapper,
// read by the logger that counts the response).
thread_local Route currentRoute = kRouteOther;

void countResponse(const httplib::Request& req, const httplib::Response& res) {
  Route route = currentRoute;
  currentRoute = kRouteOther;
  if (route == kRouteOther && req.path == "/api/v1/import") route = kRouteImport;
  std::size_t slot = kStatuses.size() - 1;
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == res.status) slot = i;
  }
  stats::Inc(counters().requests[route][slot]);
}

// Set on a connection's thread when the connection is over the server's
// connection cap (or got no thread of its own): its requests are answered 503
// and the connection closed, instead of being served.
thread_local bool tConnRefused = false;

// One thread per connection, as the binary protocol has, on the same small
// stack and under the same connection cap (Database::admitConn), so HTTP
// clients cannot take the descriptors the server needs for its own files.
// httplib hands over a task that owns the accepted socket and closes it at its
// end, so a refused connection still runs that task: with tConnRefused set it
// answers 503 at once. Where no thread can be made, the task runs on the
// listener thread itself, refused, rather than the process aborting.
// The library calls shutdown() when its accept loop ends and deletes the queue
// after it: shutdown() returns once every connection's thread is done with
// the server, so that the server can be destroyed after it.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(database::Database& db) : db_(db) {}

  void enqueue(std::function<void()> fn) override {
    stats::Inc(counters().connections_accepted);
    const bool admitted = db_.admitConn();
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto run = [this, admitted](const std::function<void()>& task, bool refused) {
      counters().connections_open.fetch_add(1, std::memory_order_relaxed);
      tConnRefused = refused;
      task();
      tConnRefused = false;
      counters().connections_open.fetch_sub(1, std::memory_order_relaxed);
      if (admitted) db_.releaseConn();
      // The last touch of this queue: shutdown() may return, and the queue
      // go, as soon as the lock is let go.
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    };
    if (!admitted) {
      if (!refusing_.exchange(true)) db_.logger().Print("http: connection refused: maxConnections open");
    } else {
      refusing_.store(false);
    }
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    Status st = StartDetachedThread([run, task, admitted] { run(*task, !admitted); },
                                    kConnThreadStackSize);
    if (!st) {
      db_.logger().Printf("http: connection refused: {}", st.error().message());
      run(*task, true);
    }
  }
  // The listener's last step once stopped: waits for the connections' tasks.
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  database::Database& db_;
  std::atomic<bool> refusing_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

// ---- errors ----

// Thrown by a handler's parsing and checks, rendered by the route wrapper.
struct HttpError {
  int status;
  std::string name;
  std::uint16_t code;
  std::string field;
  std::string message;
};

[[noreturn]] void badParam(std::string field, std::string message) {
  throw HttpError{400, "BadParameter", 0, std::move(field), std::move(message)};
}

int statusOfCode(std::uint16_t code) {
  switch (code) {
    case proto::ErrNoMetric: return 404;
    case proto::ErrDuplicate: return 409;
    case proto::ErrWrongMetricType: return 409;
    case proto::ErrWrongFracDigits: return 400;
    case proto::ErrExpiredMeasure: return 422;
    case proto::ErrNonMonotonicValue: return 422;
    case proto::ErrEmptyMetricID: return 400;
    case proto::ErrInvalidRange: return 400;
    default: return 500;
  }
}

// The field a protocol error is about, where one is.
std::string_view fieldOfCode(std::uint16_t code) {
  switch (code) {
    case proto::ErrWrongFracDigits: return "digits";
    case proto::ErrEmptyMetricID: return "id";
    case proto::ErrInvalidRange: return "since";
    default: return {};
  }
}

[[noreturn]] void failCode(std::uint16_t code) {
  std::string name(proto::ErrorCodeToText(code));
  if (name.empty()) name = "Unexpected";
  throw HttpError{statusOfCode(code), name, code, std::string(fieldOfCode(code)), {}};
}

// Counts an error code that an operation returned rather than wrote (those it
// writes, the binary protocol's answer path counts).
[[noreturn]] void failReturnedCode(std::uint16_t code) {
  if (code < stats::Global().errors.size()) stats::Inc(stats::Global().errors[code]);
  failCode(code);
}

// Values a metric stores are whole multiples of 10^-digits, digits at most 7;
// the doubles the listings carry may be off in their last bits
// (17.830000000000002), which is noise in a JSON or CSV answer. Rounding to 7
// decimals removes it whatever the metric's digits, where a double still
// holds 7 decimals exactly.
double clean(double v) {
  if (!(std::fabs(v) < 1e8)) return v;
  return std::round(v * 1e7) / 1e7;
}

void sendError(httplib::Response& res, const HttpError& e) {
  res.status = e.status;
  res.set_content(ErrorBody(e.name, e.code, e.field, e.message), "application/json");
}

// ---- parameters ----

std::string_view typeName(MetricType t) {
  return t == MetricType::Cumulative ? "cumulative" : "instant";
}

Format formatOf(const httplib::Request& req) {
  if (req.has_param("format")) {
    const std::string f = req.get_param_value("format");
    if (f == "csv") return Format::kCSV;
    if (f == "json") return Format::kJSON;
    badParam("format", fmt::format("'{}' is neither json nor csv", f));
  }
  if (req.get_header_value("Accept").find("text/csv") != std::string::npos) return Format::kCSV;
  return Format::kJSON;
}

void sendRows(httplib::Response& res, Format format, const std::string& body) {
  res.status = 200;
  res.set_content(body, format == Format::kCSV ? "text/csv; charset=utf-8" : "application/json");
}

std::uint32_t metricIDOf(const httplib::Request& req) {
  auto id = ParseUint32(req.matches[1].str());
  if (!id) badParam("id", id.error().message());
  return *id;
}

std::uint32_t timeParam(const httplib::Request& req, const char* name, std::uint32_t dflt) {
  if (!req.has_param(name)) return dflt;
  auto t = ParseTime(req.get_param_value(name));
  if (!t) badParam(name, t.error().message());
  return *t;
}

std::int64_t intParam(const httplib::Request& req, const char* name, std::int64_t dflt,
                      std::int64_t min, std::int64_t max) {
  if (!req.has_param(name)) return dflt;
  auto v = ParseInt(req.get_param_value(name), min, max);
  if (!v) badParam(name, v.error().message());
  return *v;
}

struct MetricInfo {
  MetricType type = MetricType::Instant;
  int digits = 0;
};

// The library compresses an answer for a client that accepts it, choosing
// Brotli first, at the encoder's highest quality, which it does not let one
// lower: some 0.7 s for a week of measures (400 kB of JSON), 0.5 s for the
// charting library, where gzip takes a few milliseconds. Every browser
// accepts both, so a client offering Brotli gets gzip (or nothing, when it
// offers nothing else). The library looks for "br" anywhere in the header, so
// every element naming it goes.
void dropBrotli(httplib::Request& req) {
  auto it = req.headers.find("Accept-Encoding");
  if (it == req.headers.end() || it->second.find("br") == std::string::npos) return;
  std::string kept;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = Trim(rest.substr(0, comma));
    if (!element.empty() && element.find("br") == std::string_view::npos) {
      if (!kept.empty()) kept += ", ";
      kept += element;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  it->second = kept;
}

}  // namespace

// ---- the server ----


struct HttpServer::Impl {
  Options opts;
  database::Database& db;
  Transport svr;
  int port = 0;
  std::thread listener;
  std::atomic<bool> listenReturned{false};

  Impl(Options o, Fd stopFd) : opts(std::move(o)), db(*opts.db), svr(std::move(stopFd)) {}

  MetricInfo lookup(std::uint32_t id) {
    ResponseDecoder dec;
    (void)db.GetMetric(dec, id);  // the decoder never fails a write
    if (!dec.isValue()) failCode(dec.errorCode() != 0 ? dec.errorCode() : proto::ErrUnexpected);
    return {static_cast<MetricType>(dec.value()[4]), dec.value()[5]};
  }

  // The newest measure of each metric (timestamp 0: none), in the order asked.
  std::vector<proto::CurrentValue> current(const std::vector<std::uint32_t>& ids) {
    std::vector<proto::CurrentValue> out;
    ResponseDecoder dec(proto::kCurrentValueSize,
                        [&](const std::uint8_t* p) { out.push_back(proto::GetCurrentValue(p)); });
    db.ListCurrentValues(dec, ids);
    if (dec.errorCode() != 0) failCode(dec.errorCode());
    return out;
  }

  // Runs a listing into a decoder of records of one size; the records come
  // newest first and are returned oldest first.
  // nullopt when the metric is not of the listing's type.
  template <class Record, class Run, class Get>
  std::optional<std::vector<Record>> list(std::size_t size, Run&& run, Get&& get) {
    std::vector<Record> records;
    ResponseDecoder dec(size, [&](const std::uint8_t* p) { records.push_back(get(p)); });
    run(dec);
    if (dec.errorCode() == proto::ErrWrongMetricType) return std::nullopt;
    if (dec.errorCode() != 0) failCode(dec.errorCode());
    if (!dec.done()) failCode(proto::ErrUnexpected);
    std::reverse(records.begin(), records.end());
    return records;
  }

  // A listing of either type: the instant one first (gauges are the common
  // case), the cumulative one when the metric is a counter, so that neither
  // costs a lookup of the metric first. A metric deleted and added again with
  // the other type meanwhile is tried again.
  template <class I, class C, class RunI, class GetI, class RunC, class GetC>
  void listEither(std::optional<std::vector<I>>& inst, std::optional<std::vector<C>>& cum,
                  std::size_t sizeI, RunI&& runI, GetI&& getI, std::size_t sizeC, RunC&& runC,
                  GetC&& getC) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      inst = list<I>(sizeI, runI, getI);
      if (inst) return;
      cum = list<C>(sizeC, runC, getC);
      if (cum) return;
    }
    failCode(proto::ErrWrongMetricType);
  }

  // Wraps a handler: readiness, error rendering, the route's counter.
  httplib::Server::Handler route(Route r, bool needsReady,
                                 std::function<void(const httplib::Request&, httplib::Response&)> h) {
    return [r, needsReady, h = std::move(h)](const httplib::Request& req,
                                                  httplib::Response& res) {
      currentRoute = r;
      try {
        if (needsReady && !stats::Global().ready.load(std::memory_order_acquire)) {
          throw HttpError{503, "NotReady", 0, {}, "start-up recovery is running"};
        }
        h(req, res);
      } catch (const HttpError& e) {
        sendError(res, e);
      } catch (const std::exception& e) {
        sendError(res, {500, "Unexpected", proto::ErrUnexpected, {}, e.what()});
      }
    };
  }

  void routes();
  void metricsList(const httplib::Request& req, httplib::Response& res);
  void metricGet(const httplib::Request& req, httplib::Response& res);
  void metricPut(const httplib::Request& req, httplib::Response& res);
  void measures(const httplib::Request& req, httplib::Response& res);
  void periods(const httplib::Request& req, httplib::Response& res);
  void currentValues(const httplib::Request& req, httplib::Response& res);
  void import(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  std::string prometheus();
};

void HttpServer::Impl::metricsList(const httplib::Request& req, httplib::Response& res) {
  const Format format = formatOf(req);
  std::string body;
  RowWriter rows(format, body, {"id", "type", "digits", "newest", "newestValue"}, "metrics");
  for (const database::MetricSummary& m : db.ListMetrics()) {
    const bool has = m.until != 0;
    rows.Row({std::uint64_t{m.metric_id}, typeName(m.metric_type), std::uint64_t{m.frac_digits},
              has ? Cell(std::uint64_t{m.until}) : Cell(), has ? Cell(clean(m.until_value)) : Cell()});
  }
  rows.Finish();
  sendRows(res, format, body);
}

void HttpServer::Impl::metricGet(const httplib::Request& req, httplib::Response& res) {
  const std::uint32_t id = metricIDOf(req);
  const MetricInfo info = lookup(id);
  std::vector<proto::CurrentValue> cur = current({id});
  const bool has = !cur.empty() && cur[0].timestamp != 0;
  std::string body = fmt::format("{{\"id\":{},\"type\":\"{}\",\"digits\":{},\"newest\":", id,
                                 typeName(info.type), info.digits);
  body += has ? fmt::format("{},\"newestValue\":{}}}\n", cur[0].timestamp,
                            clean(cur[0].value))
              : std::string("null,\"newestValue\":null}\n");
  res.set_content(body, "application/json");
}

void HttpServer::Impl::metricPut(const httplib::Request& req, httplib::Response& res) {
  const std::uint32_t id = metricIDOf(req);
  std::string type = req.get_param_value("type");
  std::string digitsText = req.get_param_value("digits");
  if (!req.body.empty() && req.get_header_value("Content-Type").find("json") != std::string::npos) {
    nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) badParam("body", "not a JSON object");
    if (j.contains("type")) {
      if (!j["type"].is_string()) badParam("type", "not a string");
      type = j["type"].get<std::string>();
    }
    if (j.contains("digits")) {
      if (!j["digits"].is_number_integer()) badParam("digits", "not an integer");
      digitsText = std::to_string(j["digits"].get<std::int64_t>());
    }
  }
  MetricType metricType = MetricType::Instant;
  if (type == "instant") {
    metricType = MetricType::Instant;
  } else if (type == "cumulative") {
    metricType = MetricType::Cumulative;
  } else {
    badParam("type", type.empty() ? "required: instant or cumulative"
                                  : fmt::format("'{}' is neither instant nor cumulative", type));
  }
  int digits = 0;
  if (!digitsText.empty()) {
    auto d = ParseInt(digitsText, 0, 255);
    if (!d) badParam("digits", d.error().message());
    digits = static_cast<int>(*d);
  }
  if (auto code = db.AddMetric(id, metricType, digits)) failReturnedCode(proto::CodeOf(*code));
  res.status = 201;
  res.set_content(fmt::format("{{\"id\":{},\"type\":\"{}\",\"digits\":{}}}\n", id, type, digits),
                  "application/json");
}

void HttpServer::Impl::measures(const httplib::Request& req, httplib::Response& res) {
  const std::uint32_t id = metricIDOf(req);
  const Format format = formatOf(req);
  const std::uint32_t since = timeParam(req, "since", 0);
  const std::uint32_t until = timeParam(req, "until", UINT32_MAX);
  if (since > until) throw HttpError{400, "InvalidRange", proto::ErrInvalidRange, "since", "since is after until"};
  std::optional<std::vector<proto::InstantMeasure>> inst;
  std::optional<std::vector<proto::CumulativeMeasure>> cum;
  listEither(
      inst, cum, proto::kInstantMeasureSize,
      [&](ByteSink& sink) {
        db.List(sink, id, database::ListingOf(proto::ListInstantMeasuresReq{id, since, until, 0}));
      },
      proto::GetInstantMeasure, proto::kCumulativeMeasureSize,
      [&](ByteSink& sink) {
        db.List(sink, id,
                database::ListingOf(proto::ListCumulativeMeasuresReq{id, since, until, 0}));
      },
      proto::GetCumulativeMeasure);
  std::string body;
  body.reserve(64 + (inst ? inst->size() * 44 : cum->size() * 60));
  const std::string head = fmt::format("\"id\":{},\"type\":\"{}\",", id,
                                       inst ? "instant" : "cumulative");
  if (inst) {
    RowWriter rows(format, body, {"timestamp", "value"}, "measures", head);
    for (const auto& m : *inst) {
      rows.Row({std::uint64_t{m.timestamp}, clean(m.value)});
    }
    rows.Finish();
  } else {
    RowWriter rows(format, body, {"timestamp", "value", "increase"}, "measures", head);
    for (const auto& m : *cum) {
      rows.Row({std::uint64_t{m.timestamp}, clean(m.value),
                clean(m.total)});
    }
    rows.Finish();
  }
  sendRows(res, format, body);
}

void HttpServer::Impl::periods(const httplib::Request& req, httplib::Response& res) {
  const std::uint32_t id = metricIDOf(req);
  const Format format = formatOf(req);
  const std::uint32_t since = timeParam(req, "since", 0);
  const std::uint32_t until = timeParam(req, "until", UINT32_MAX);
  if (since > until) throw HttpError{400, "InvalidRange", proto::ErrInvalidRange, "since", "since is after until"};
  GroupBy group = GroupBy::GroupByHour;
  if (req.has_param("group")) {
    const std::string g = req.get_param_value("group");
    if (g == "hour") group = GroupBy::GroupByHour;
    else if (g == "day") group = GroupBy::GroupByDay;
    else if (g == "month") group = GroupBy::GroupByMonth;
    else badParam("group", fmt::format("'{}' is not hour, day or month", g));
  }
  std::uint8_t aggregates = AggregateMin | AggregateMax | AggregateAvg;
  if (req.has_param("aggregates")) {
    aggregates = 0;
    const std::string param = req.get_param_value("aggregates");
    std::string_view text = param;
    while (!text.empty()) {
      const std::size_t comma = text.find(',');
      const std::string_view a = Trim(text.substr(0, comma));
      if (a == "min") aggregates |= AggregateMin;
      else if (a == "max") aggregates |= AggregateMax;
      else if (a == "avg") aggregates |= AggregateAvg;
      else badParam("aggregates", fmt::format("'{}' is not min, max or avg", a));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    if (aggregates == 0) badParam("aggregates", "none of min, max, avg");
  }
  const int fhd = static_cast<int>(intParam(req, "firstHourOfDay", 0, 0, 23));
  const int ldm = static_cast<int>(intParam(req, "lastDayOfMonth", 0, 0, 31));
  const proto::ListInstantPeriodsReq qi{id, since, until, group, aggregates, fhd, ldm};
  const proto::ListCumulativePeriodsReq qc{id, since, until, group, fhd, ldm};
  std::optional<std::vector<proto::InstantPeriod>> inst;
  std::optional<std::vector<proto::CumulativePeriod>> cum;
  listEither(
      inst, cum, proto::InstantPeriodSize(aggregates),
      [&](ByteSink& sink) { db.List(sink, id, database::ListingOf(qi)); },
      [aggregates](const std::uint8_t* p) { return proto::GetInstantPeriod(p, aggregates); },
      proto::kCumulativePeriodSize,
      [&](ByteSink& sink) { db.List(sink, id, database::ListingOf(qc)); },
      proto::GetCumulativePeriod);
  std::string body;
  body.reserve(128 + (inst ? inst->size() : cum->size()) * 112);
  const std::string head = fmt::format("\"id\":{},\"type\":\"{}\",\"group\":\"{}\",", id,
                                       inst ? "instant" : "cumulative",
                                       req.has_param("group") ? req.get_param_value("group") : "hour");
  if (inst) {
    std::vector<std::string_view> cols = {"period", "since", "until"};
    if (aggregates & AggregateMin) cols.push_back("min");
    if (aggregates & AggregateMax) cols.push_back("max");
    if (aggregates & AggregateAvg) cols.push_back("avg");
    RowWriter rows(format, body, cols, "periods", head);
    for (const auto& p : *inst) {
      const Cell none;
      const Cell a = aggregates & AggregateMin ? Cell(clean(p.min)) : none;
      const Cell b = aggregates & AggregateMax ? Cell(clean(p.max)) : none;
      const Cell c = aggregates & AggregateAvg ? Cell(p.avg) : none;
      // Only the selected aggregates are columns: pack them to the front.
      std::array<Cell, 3> sel;
      std::size_t n = 0;
      for (const Cell* x : {&a, &b, &c}) {
        if (!std::holds_alternative<std::monostate>(*x)) sel[n++] = *x;
      }
      const Cell pc(std::uint64_t{p.period}), sc(std::uint64_t{p.since}), uc(std::uint64_t{p.until});
      if (n == 1) rows.Row({pc, sc, uc, sel[0]});
      else if (n == 2) rows.Row({pc, sc, uc, sel[0], sel[1]});
      else rows.Row({pc, sc, uc, sel[0], sel[1], sel[2]});
    }
    rows.Finish();
  } else {
    RowWriter rows(format, body, {"period", "since", "until", "endValue", "increase"}, "periods",
                   head);
    for (const auto& p : *cum) {
      rows.Row({std::uint64_t{p.period}, std::uint64_t{p.since}, std::uint64_t{p.until},
                clean(p.end_value), clean(p.total)});
    }
    rows.Finish();
  }
  sendRows(res, format, body);
}

void HttpServer::Impl::currentValues(const httplib::Request& req, httplib::Response& res) {
  const Format format = formatOf(req);
  if (!req.has_param("ids")) badParam("ids", "required: metric identifiers, comma-separated");
  auto ids = ParseIDList(req.get_param_value("ids"));
  if (!ids) badParam("ids", ids.error().message());
  std::string body;
  RowWriter rows(format, body, {"id", "timestamp", "value"}, "current");
  for (const proto::CurrentValue& v : current(*ids)) {
    const bool has = v.timestamp != 0;
    rows.Row({std::uint64_t{v.metric_id}, has ? Cell(std::uint64_t{v.timestamp}) : Cell(),
              has ? Cell(v.value) : Cell()});
  }
  rows.Finish();
  sendRows(res, format, body);
}

void HttpServer::Impl::import(const httplib::Request&, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  CsvImporter importer([this](std::uint32_t metric, std::span<const Measure> measures,
                              std::size_t* stored) {
    const database::Answer answer = db.AppendMeasures(metric, measures, stored);
    const std::uint16_t code = answer ? proto::CodeOf(*answer) : 0;
    if (code != 0 && code < stats::Global().errors.size()) stats::Inc(stats::Global().errors[code]);
    return code;
  }, CsvImporter::kDefaultMaxBatch, /*pipelined=*/true);
  const bool complete = reader([&](const char* data, std::size_t n) {
    importer.Feed(std::string_view(data, n));
    return true;
  });
  // A body that broke off still stores its complete lines.
  importer.Finish(complete);
  std::string body = fmt::format("{{\"stored\":{},\"refused\":{},\"lines\":{}", importer.stored(),
                                 importer.refused(), importer.lines());
  if (const auto& r = importer.firstRefusal()) {
    body += fmt::format(",\"firstRefused\":{{\"line\":{},\"error\":", r->line);
    AppendJSONString(body, r->error);
    body += fmt::format(",\"code\":{},\"message\":", r->code);
    AppendJSONString(body, r->message);
    body += "}";
  }
  body += "}\n";
  if (!complete && res.status == 413) {
    // Over the limit (a chunked body is found out only on the way): what was
    // read before stays stored.
    throw HttpError{413, "PayloadTooLarge", 0, "body",
                    fmt::format("the request body is over the limit of {} bytes; {} measures "
                                "stored before it was reached",
                                opts.max_body, importer.stored())};
  }
  if (!complete) {
    // The body broke off (a timeout or a closed connection): what was read
    // before stays stored; the client may not even see this answer.
    res.status = 400;
  } else {
    res.status = importer.refused() == 0 ? 200 : 422;
  }
  res.set_content(body, "application/json");
}

namespace {

std::string_view messageTypeName(int type) {
  const auto t = proto::MessageTypeOfByte(static_cast<std::uint8_t>(type));
  // The reserved type is served by no operation and keeps its number.
  if (!t || *t == proto::MessageType::RangeTotal) return {};
  return proto::MessageTypeName(*t);
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string HttpServer::Impl::prometheus() {
  const stats::Stats& s = stats::Global();
  std::string out;
  out.reserve(8192);
  auto put = [&out](std::string_view name, std::string_view labels, auto value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
    }
  };
  auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };

  family(out, "quarvel_http_requests_total", "counter", "HTTP requests answered, by route and status.");
  for (int r = 0; r < kRouteCount; ++r) {
    for (std::size_t i = 0; i < kStatuses.size(); ++i) {
      const std::uint64_t n = load(counters().requests[r][i]);
      if (n == 0) continue;
      const std::string status = kStatuses[i] == 0 ? "other" : std::to_string(kStatuses[i]);
      put("quarvel_http_requests_total", fmt::format("route=\"{}\",status=\"{}\"", kRouteNames[r], status), n);
    }
  }
  family(out, "quarvel_requests_total", "counter", "Binary protocol requests, by message type.");
  for (int t = 0; t < 256; ++t) {
    const std::uint64_t n = load(s.requests[t]);
    if (n == 0) continue;
    const std::string_view name = messageTypeName(t);
    put("quarvel_requests_total",
        name.empty() ? fmt::format("type=\"{}\"", t) : fmt::format("type=\"{}\"", name), n);
  }
  family(out, "quarvel_errors_total", "counter",
         "Errors of the database's operations, by error (either interface).");
  for (std::size_t c = 1; c < s.errors.size(); ++c) {
    const std::uint64_t n = load(s.errors[c]);
    if (n == 0) continue;
    put("quarvel_errors_total", fmt::format("error=\"{}\"", proto::ErrorCodeToText(static_cast<std::uint16_t>(c))), n);
  }
  family(out, "quarvel_measures_appended_total", "counter", "Measures stored by appends, over either interface.");
  put("quarvel_measures_appended_total", "", load(s.measures_appended));
  family(out, "quarvel_log_bytes_total", "counter", "Bytes written to the transaction log.");
  put("quarvel_log_bytes_total", "", load(s.log_bytes));
  family(out, "quarvel_log_syncs_total", "counter", "Transaction log packets forced to disk.");
  put("quarvel_log_syncs_total", "", load(s.log_syncs));
  family(out, "quarvel_log_sync_seconds", "histogram", "Time to force a transaction log packet to disk.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= stats::Histogram::kBounds.size(); ++i) {
    cumulative += s.sync_latency.Bucket(i);
    const std::string le = i < stats::Histogram::kBounds.size()
                               ? fmt::format("{}", stats::Histogram::kBounds[i])
                               : std::string("+Inf");
    put("quarvel_log_sync_seconds_bucket", fmt::format("le=\"{}\"", le), cumulative);
  }
  put("quarvel_log_sync_seconds_sum", "", s.sync_latency.SumSeconds());
  put("quarvel_log_sync_seconds_count", "", s.sync_latency.Count());
  family(out, "quarvel_snapshots_total", "counter", "Snapshots written.");
  put("quarvel_snapshots_total", "", load(s.snapshots));
  family(out, "quarvel_page_reads_total", "counter", "Pages read from the data and index files.");
  put("quarvel_page_reads_total", "", load(s.page_reads));
  family(out, "quarvel_page_cache_hits_total", "counter", "Page fetches served from the page cache.");
  put("quarvel_page_cache_hits_total", "", load(s.page_cache_hits));
  family(out, "quarvel_connections_open", "gauge", "Connections open now, by protocol.");
  put("quarvel_connections_open", "protocol=\"binary\"", load(s.connections_open));
  put("quarvel_connections_open", "protocol=\"http\"", load(counters().connections_open));
  family(out, "quarvel_connections_accepted_total", "counter", "Connections accepted, by protocol.");
  put("quarvel_connections_accepted_total", "protocol=\"binary\"", load(s.connections_accepted));
  put("quarvel_connections_accepted_total", "protocol=\"http\"", load(counters().connections_accepted));
  family(out, "quarvel_worker_queue_length", "gauge", "Jobs waiting for the worker.");
  put("quarvel_worker_queue_length", "", load(s.worker_queue));
  family(out, "quarvel_ready", "gauge", "1 once start-up recovery has finished.");
  put("quarvel_ready", "", s.ready.load(std::memory_order_relaxed) ? 1 : 0);
  family(out, "quarvel_uptime_seconds", "gauge", "Seconds since the server started.");
  put("quarvel_uptime_seconds", "",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count());
  family(out, "quarvel_data_bytes", "gauge", "Size of the page files, by file.");
  put("quarvel_data_bytes", "file=\"data\"", fileSize(opts.data_file));
  put("quarvel_data_bytes", "file=\"index\"", fileSize(opts.index_file));
  return out;
}

void HttpServer::Impl::routes() {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  const std::string id = "/api/v1/metrics/([^/]+)";
  svr.Get("/api/v1/metrics", route(kRouteMetricsList, true, [this](Req q, Res r) { metricsList(q, r); }));
  svr.Get(id, route(kRouteMetricGet, true, [this](Req q, Res r) { metricGet(q, r); }));
  svr.Put(id, route(kRouteMetricPut, true, [this](Req q, Res r) { metricPut(q, r); }));
  svr.Delete(id, route(kRouteMetricDelete, true, [this](Req q, Res r) {
               const std::uint32_t metric = metricIDOf(q);
               if (auto code = db.DeleteMetric(metric)) failReturnedCode(proto::CodeOf(*code));
               r.set_content(fmt::format("{{\"deleted\":{}}}\n", metric), "application/json");
             }));
  svr.Get(id + "/measures", route(kRouteMeasures, true, [this](Req q, Res r) { measures(q, r); }));
  svr.Delete(id + "/measures", route(kRouteMeasuresDelete, true, [this](Req q, Res r) {
               const std::uint32_t metric = metricIDOf(q);
               if (auto code = db.DeleteMeasures(metric, 0)) failReturnedCode(proto::CodeOf(*code));
               r.set_content(fmt::format("{{\"deletedMeasuresOf\":{}}}\n", metric), "application/json");
             }));
  svr.Get(id + "/periods", route(kRoutePeriods, true, [this](Req q, Res r) { periods(q, r); }));
  svr.Get("/api/v1/current", route(kRouteCurrent, true, [this](Req q, Res r) { currentValues(q, r); }));
  svr.Post("/api/v1/import", [this](Req q, Res r, const httplib::ContentReader& reader) {
    auto h = route(kRouteImport, true, [this, &reader](Req q2, Res r2) { import(q2, r2, reader); });
    h(q, r);
  });
  svr.Get("/metrics", route(kRoutePrometheus, false, [this](Req, Res r) {
            r.set_content(prometheus(), "text/plain; version=0.0.4; charset=utf-8");
          }));
  svr.Get("/healthz", route(kRouteHealthz, false, [](Req, Res r) {
            r.set_content("{\"status\":\"ok\"}\n", "application/json");
          }));
  svr.Get("/readyz", route(kRouteReadyz, true, [](Req, Res r) {
            r.set_content("{\"status\":\"ready\"}\n", "application/json");
          }));
  auto asset = [](const std::string& name, Res r) {
    const WebAsset* a = FindWebAsset(name);
    if (a == nullptr) throw HttpError{404, "NotFound", 0, {}, "no such page"};
    r.set_content(reinterpret_cast<const char*>(a->data.data()), a->data.size(),
                  std::string(a->content_type));
  };
  svr.Get("/", route(kRoutePage, false, [asset](Req, Res r) { asset("index.html", r); }));
  svr.Get("/assets/([A-Za-z0-9._-]+)",
          route(kRoutePage, false, [asset](Req q, Res r) { asset(q.matches[1].str(), r); }));

  // Unrouted requests and refusals by the library itself (413, 400) get the
  // JSON error too.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](Req, Res r) {
    if (!r.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (r.status == 413) {
      r.set_content(ErrorBody("PayloadTooLarge", 0, "body", "the request body is over the limit"),
                    "application/json");
    } else if (r.status == 404) {
      r.set_content(ErrorBody("NotFound", 0, {}, "no such route"), "application/json");
    } else {
      // The library refused the request before any route saw it, e.g. a PUT
      // or POST with neither a Content-Length nor a chunked body.
      r.set_content(r.status < 500 ? ErrorBody("BadRequest", 0, {},
                                               "the request could not be read (a PUT or POST needs "
                                               "a Content-Length or a chunked body)")
                                   : ErrorBody("Unexpected", proto::ErrUnexpected),
                    "application/json");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_logger([](Req q, const httplib::Response& r) { countResponse(q, r); });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() { Stop(); }
int HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (!s.listener.joinable()) return;
  // A stop before the listener runs would be lost: wait for it to run (or to
  // have given up).
  while (!s.svr.is_running() && !s.listenReturned.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Wakes every connection wherever it waits on its client; the accept loop
  // ends, waits for the connection threads (the task queue's shutdown) and
  // returns: then the listener thread ends.
  s.svr.StopServing();
  s.listener.join();
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Options opts) {
  if (opts.db == nullptr) return Fail("http: no database");
  Fd stopFd(::eventfd(0, EFD_CLOEXEC));
  if (!stopFd.valid()) return Fail(SysError("http: eventfd", {}, errno));
  auto impl = std::make_unique<Impl>(std::move(opts), std::move(stopFd));
  Impl& s = *impl;
  s.svr.new_task_queue = [&s] { return new ThreadPerConnection(s.db); };
  s.svr.close_after_first = [] { return tConnRefused; };
  s.svr.setup_request = dropBrotli;
  // A client that sends one request after another (a dashboard, a query
  // loop) finds its connection still polling, as a binary connection does,
  // within the server's one polling policy (the INI key polling): with many
  // connections open, or the processors contended, it sleeps at once.
  s.svr.next_request_budget = [&db = s.db] {
    const auto open = counters().connections_open.load(std::memory_order_relaxed) +
                      stats::Global().connections_open.load(std::memory_order_relaxed);
    return db.pollPolicy().NextRequest(static_cast<int>(open));
  };
  s.svr.learn_next_request = s.db.pollPolicy().Learns();
  s.svr.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!tConnRefused) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    sendError(res, {503, "TooManyConnections", 0, {}, "the server has maxConnections open"});
    return httplib::Server::HandlerResponse::Handled;
  });
  s.svr.set_read_timeout(s.opts.io_timeout);
  s.svr.set_write_timeout(s.opts.io_timeout);
  s.svr.set_keep_alive_timeout(s.opts.io_timeout.count());
  s.svr.set_keep_alive_max_count(1u << 30);
  s.svr.set_payload_max_length(static_cast<std::size_t>(s.opts.max_body));
  // The library writes a response's head and body apart: without this the
  // body of a short answer waits for the client's delayed ACK (some 40 ms).
  s.svr.set_tcp_nodelay(true);
  s.routes();
  if (s.opts.port == 0) {
    s.port = s.svr.bind_to_any_port(s.opts.address);
    if (s.port <= 0) return Failf("http: cannot bind {}", s.opts.address);
  } else {
    if (!s.svr.bind_to_port(s.opts.address, s.opts.port)) {
      return Failf("http: cannot bind {}:{}", s.opts.address, s.opts.port);
    }
    s.port = s.opts.port;
  }
  try {
    s.listener = std::thread([&s] {
      ::pthread_setname_np(::pthread_self(), "http");
      s.svr.listen_after_bind();
      s.listenReturned.store(true);
    });
  } catch (const std::system_error& e) {
    return Failf("http: cannot start the listener: {}", e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace quarvel::http
