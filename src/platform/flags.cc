/*
 * Parses command-line arguments into typed values and prints usage text, following the conventions
 * of Go's flag package. String(), Int() and Bool() register a flag and return a pointer into its
 * stored value; Parse() later writes through that same storage, so flags are registered first and
 * the pointers read after parsing. Parsing stops at the first error, which fail() prints together
 * with the usage, and flags set before it keep their new values. Integers go through ParseGoInt(),
 * which accepts Go's base prefixes and underscores.
 */
#include "platform/flags.h"

#include <iostream>
#include <limits>
#include <variant>

#include "platform/format.h"

namespace quarvel {

// The alternative held by value is chosen at registration and decides how Parse() reads the
// argument. default_text is kept apart because Parse() overwrites value, while the usage text must
// still show the default.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string default_text;
  std::variant<std::string, std::int64_t, bool> value;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}
// Defined here because destroying the owned Flag objects needs the complete type.
FlagSet::~FlagSet() = default;

// The pointer stays good because the Flag lives on the heap and only its owner moves into the map.
// Registering the same name again destroys the earlier Flag, so a name must be registered once for
// its pointer to last.
std::string* FlagSet::String(const std::string& name, std::string default_value,
                             std::string usage) {
  auto f = std::make_unique<Flag>(Flag{name, std::move(usage), default_value, default_value});
  auto* p = &std::get<std::string>(f->value);
  flags_[name] = std::move(f);
  return p;
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t default_value, std::string usage) {
  auto f = std::make_unique<Flag>(
      Flag{name, std::move(usage), std::to_string(default_value), default_value});
  auto* p = &std::get<std::int64_t>(f->value);
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  auto f = std::make_unique<Flag>(
      Flag{name, std::move(usage), default_value ? "true" : "false", default_value});
  auto* p = &std::get<bool>(f->value);
  flags_[name] = std::move(f);
  return p;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string usage = f->usage;
    // A name in back quotes inside the usage names the value, as in Go.
    std::string value_name;
    // With the usage "store in `dir`", value_name becomes dir and the text reads "store in dir". A
    // single back quote is left alone, and a bool without a quoted name shows none.
    std::size_t q1 = usage.find('`');
    std::size_t q2 = q1 == std::string::npos ? q1 : usage.find('`', q1 + 1);
    if (q2 != std::string::npos) {
      value_name = usage.substr(q1 + 1, q2 - q1 - 1);
      usage = usage.substr(0, q1) + value_name + usage.substr(q2 + 1);
    } else if (std::holds_alternative<std::string>(f->value)) {
      value_name = "string";
    } else if (std::holds_alternative<std::int64_t>(f->value)) {
      value_name = "int";
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter flags without a value name keep the usage on their line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Compares the default, not the current value, with the type's zero value, so the output is
    // the same before and after Parse(). An Int default of 8080 prints "(default 8080)"; 0 prints
    // nothing.
    bool zero = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return f->default_text.empty();
          if constexpr (std::is_same_v<T, std::int64_t>) return f->default_text == "0";
          if constexpr (std::is_same_v<T, bool>) return f->default_text == "false";
        },
        f->value);
    if (!zero) {
      if (std::holds_alternative<std::string>(f->value)) {
        line += " (default " + Quote(f->default_text) + ")";
      } else {
        line += " (default " + f->default_text + ")";
      }
    }
    out << line << "\n";
  }
}

// A custom usage_ replaces the whole text, heading and defaults included.
void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults(*out_);
}

ParseResult FlagSet::fail(std::string message) {
  *out_ << message << "\n";
  Usage();
  return ParseResult{ParseResult::kError, std::move(message)};
}

ParseResult FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  // Filled again only on success, so a failed or help parse leaves it empty.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-", an empty string or a plain word ends the flags and stays in rest_, whereas "--"
    // is skipped.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '=': "-o=a=b" gives the value "a=b", and "-o=" an empty value that still
    // counts as given.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not registered, so a program can define its own -h or -help.
      if (name == "help" || name == "h") {
        Usage();
        return ParseResult{ParseResult::kHelp, ""};
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    // A bool never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first of rest_. Turning it off takes "-v=false".
    if (auto* b = std::get_if<bool>(&f.value)) {
      if (!has_value) {
        *b = true;
        continue;
      }
      static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      bool known = false;
      // The comma expression assigns and yields true on a match; once known is true, no later
      // comparison runs. An unknown word leaves *b unchanged.
      for (const char* t : kTrue) known = known || (value == t && (*b = true, true));
      for (const char* t : kFalse) known = known || (value == t && (*b = false, true));
      if (!known) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    // The next argument is taken even if it starts with '-', so "-n -5" sets n to -5.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (auto* str = std::get_if<std::string>(&f.value)) {
      *str = value;
    } else if (auto* n = std::get_if<std::int64_t>(&f.value)) {
      auto parsed = ParseGoInt(value);
      if (!parsed) {
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
      }
      *n = *parsed;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult{};
}

namespace {

// Underscores may stand only between digits, or between a base prefix and a
// digit, as in Go's integer literals.
bool UnderscoresOk(std::string_view s) {
  // Accepts 1_000 and refuses _1, 1__0 and 1_. A base prefix counts as a digit, which is why 0x_ff
  // passes.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

// The prefix picks the base: 0x1F is 31, 0b101 is 5, and both 0o17 and 017 are 15. Malformed or
// out-of-range input gives nullopt.
std::optional<std::int64_t> ParseGoInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Kept with its prefix but without the sign, since UnderscoresOk() has to see the prefix.
  const std::string_view literal = s;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) return std::nullopt;
  // The negative side reaches one further, 2^63 against 2^63 - 1.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  bool underscores = false;
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letters map to 10 and up, so this one test refuses 8 in octal as well as a in decimal.
    if (d >= base) return std::nullopt;
    // Checks before multiplying, so v cannot wrap. For a positive decimal ending in 8, (limit - 8)
    // / 10 is 922337203685477579, so 9223372036854775808 is refused, while the same number ending
    // in 7 just fits.
    if (v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
    any_digit = true;
  }
  // Catches input such as "0x_", which has an underscore but no digit.
  if (!any_digit) return std::nullopt;
  if (underscores && !UnderscoresOk(literal)) return std::nullopt;
  // Negates in unsigned arithmetic, so a magnitude of 2^63 becomes the lowest int64 without signed
  // overflow.
  if (neg) return static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

}  // namespace quarvel
