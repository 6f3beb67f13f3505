// Command-line flags in the manner of Go's flag package.
//
// Accepted forms: -name value, -name=value, --name value, --name=value (a bool
// flag takes no separate value: -v, -v=false). Parsing stops at the first
// argument that is not a flag, or after "--"; the rest is left in Args().
// -h, -help, --h and --help (unless defined) print the usage text and give
// kHelp. An unknown flag prints "flag provided but not defined: -x", a flag
// without its value "flag needs an argument: -c", a bad value
// `invalid value "abc" for flag -n: parse error`, each on its own line and
// followed by the usage text, and give kError. Everything goes to Output(),
// standard error unless replaced.
//
// The usage text is the replaceable usage printer (SetUsage); the default one
// prints "Usage of NAME:" and PrintDefaults. Not thread-safe; parse once at
// start-up. The value pointers stay valid for the life of the FlagSet.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

struct ParseResult {
  enum Outcome { kOk, kHelp, kError };
  Outcome outcome = kOk;
  std::string message;  // the error line for kError, without its line break

  bool ok() const { return outcome == kOk; }
  // What a program exits with when it stops here: 0 for help, 2 for an error.
  int exit_code() const { return outcome == kHelp ? 0 : (outcome == kError ? 2 : 0); }
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  std::string* String(const std::string& name, std::string default_value, std::string usage);
  std::int64_t* Int(const std::string& name, std::int64_t default_value, std::string usage);
  bool* Bool(const std::string& name, bool default_value, std::string usage);

  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& Output() const { return *out_; }
  const std::string& Name() const { return name_; }

  // The usage text of every flag, sorted by name, in Go's layout:
  // "  -c string\n    \tpath to *.ini config file (default \"database.ini\")\n".
  void PrintDefaults(std::ostream& out) const;
  void PrintDefaults() const { PrintDefaults(*out_); }
  // Runs the usage printer.
  void Usage() const;

  // argv[0] is the program name and is skipped.
  ParseResult Parse(int argc, char** argv);
  ParseResult Parse(const std::vector<std::string>& args);  // without the program name
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag;
  ParseResult fail(std::string message);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // sorted by name
  std::function<void()> usage_;
  std::ostream* out_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseInt(s, 0, 64): optional sign, then decimal, 0x/0X hex,
// 0o/0O or leading-0 octal, 0b/0B binary, '_' only between digits after a
// base prefix. nullopt for anything else or a value out of range.
std::optional<std::int64_t> ParseGoInt(std::string_view s);

}  // namespace quarvel
