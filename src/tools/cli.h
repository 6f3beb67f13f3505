// quarvel: the command-line tool. Every command is one or a few calls of the
// client library over one connection to the server's binary protocol
// (--addr, default 127.0.0.1:12345); `list` alone asks the server's HTTP
// interface (--http, default the same host on port 8080), since the binary
// protocol has no request that lists the metrics.
//
// Output: results on standard output (aligned tables, or CSV/JSON where a
// command offers --format), progress and errors on standard error. An error
// prints one line "quarvel: CONTEXT: NAME (code N)" with the server's error
// code name (NoMetric, ExpiredMeasure, ...) or the failure, then a line
// "hint: ..." saying what to do about it.
//
// Exit status: 0 done; 1 the server refused the request, could not be reached
// or an import line was bad; 2 a bad command line (the usage follows).
//
// One thread; it blocks on the server.
#pragma once

#include <string>
#include <vector>

namespace quarvel::cli {

inline constexpr char kDefaultAddr[] = "127.0.0.1:12345";
inline constexpr int kDefaultHttpPort = 8080;

// args without the program name.
int Run(const std::vector<std::string>& args);

}  // namespace quarvel::cli
