/*
 * Tests a command-line parser that follows the conventions of Go's flag package. A caller
 * registers flags and gets back pointers, Parse fills in the values behind them, and what follows
 * the flags is left in Args. Help requests and errors print to the configured output and come back
 * as an outcome with an exit code. ParseGoInt, tested last, reads integers in Go's literal syntax.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarvel {
namespace {

// The option part of the usage text, shared by the tests that compare output byte for byte; the
// newline, four spaces and tab are part of the layout.
constexpr char kOptionList[] =
    "  -c string\n    \tpath to *.ini config file (default \"database.ini\")\n";

// A flag set wired to an in-memory stream. The usage callback captures this, so a Cli must stay
// where it was built, and out is declared before flags so that it is destroyed after it.
struct Cli {
  Cli() : flags("database") {
    flags.SetOutput(out);
    config = flags.String("c", "database.ini", "path to *.ini config file");
    flags.SetUsage([this] {
      out << "USAGE\n";
      flags.PrintDefaults(out);
    });
  }
  std::ostringstream out;
  FlagSet flags;
  std::string* config;
};

TEST(FlagSet, PrintDefaultsInGoLayout) {
  Cli cli;
  std::ostringstream list;
  cli.flags.PrintDefaults(list);
  EXPECT_EQ(list.str(), kOptionList);
}

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "database.ini", {}},
      {{"-c", "a.ini"}, "a.ini", {}},
      {{"-c=b.ini"}, "b.ini", {}},
      {{"--c", "c.ini"}, "c.ini", {}},
      {{"--c=d.ini"}, "d.ini", {}},
      {{"-c="}, "", {}},
      {{"-c", "-x"}, "-x", {}},  // a value may look like a flag
      {{"-c", "e.ini", "extra", "-c", "f.ini"}, "e.ini", {"extra", "-c", "f.ini"}},
      {{"--", "-c", "g.ini"}, "database.ini", {"-c", "g.ini"}},
      {{"-", "-c", "h.ini"}, "database.ini", {"-", "-c", "h.ini"}},
  };
  // A new Cli per row keeps a value parsed in one row from passing for the default in the next.
  for (const auto& c : cases) {
    Cli cli;
    ParseResult r = cli.flags.Parse(c.args);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(*cli.config, c.want);
    // Parsing stops at the first argument that is not a flag, so the second "-c" after "extra" is
    // left over. "--" also ends the flags and is dropped, while a lone "-" is kept as an argument.
    EXPECT_EQ(cli.flags.Args(), c.rest);
    EXPECT_EQ(cli.out.str(), "");
  }
}

TEST(FlagSet, HelpAndErrorsPrintUsage) {
  // Help exits with 0 and errors with 2. An error prints its message before the usage. An unknown
  // flag is reported with one dash and without its value, so "--x=1" gives "-x", but bad syntax is
  // quoted as typed.
  struct Case {
    std::vector<std::string> args;
    ParseResult::Outcome outcome;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"-h"}, ParseResult::kHelp, 0, "USAGE\n" + std::string(kOptionList)},
      {{"-help"}, ParseResult::kHelp, 0, "USAGE\n" + std::string(kOptionList)},
      {{"--h"}, ParseResult::kHelp, 0, "USAGE\n" + std::string(kOptionList)},
      {{"--help"}, ParseResult::kHelp, 0, "USAGE\n" + std::string(kOptionList)},
      {{"-x"},
       ParseResult::kError,
       2,
       "flag provided but not defined: -x\nUSAGE\n" + std::string(kOptionList)},
      {{"--x=1"},
       ParseResult::kError,
       2,
       "flag provided but not defined: -x\nUSAGE\n" + std::string(kOptionList)},
      {{"-c"},
       ParseResult::kError,
       2,
       "flag needs an argument: -c\nUSAGE\n" + std::string(kOptionList)},
      {{"---c"},
       ParseResult::kError,
       2,
       "bad flag syntax: ---c\nUSAGE\n" + std::string(kOptionList)},
      {{"-=c"}, ParseResult::kError, 2, "bad flag syntax: -=c\nUSAGE\n" + std::string(kOptionList)},
  };
  for (const auto& c : cases) {
    Cli cli;
    ParseResult r = cli.flags.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.exit_code(), c.exit_code) << c.args[0];
    EXPECT_EQ(cli.out.str(), c.output) << c.args[0];
  }
}

TEST(FlagSet, ArgvSkipsTheProgramName) {
  Cli cli;
  char prog[] = "./database", flag[] = "-c", value[] = "x.ini";
  char* argv[] = {prog, flag, value, nullptr};
  // The count of 3 leaves out the terminating null pointer.
  ASSERT_TRUE(cli.flags.Parse(3, argv).ok());
  EXPECT_EQ(*cli.config, "x.ini");
}

TEST(FlagSet, IntAndBoolFlags) {
  std::ostringstream out;
  FlagSet flags("pummel");
  flags.SetOutput(out);
  // The word in backquotes becomes the value's placeholder in the option list, in place of the
  // type name, and the quotes are dropped from the text.
  std::int64_t* n = flags.Int("n", 10, "number of `connections`");
  bool* v = flags.Bool("v", false, "verbose");
  std::int64_t* z = flags.Int("zero", 0, "no default shown");
  ASSERT_TRUE(flags.Parse({"-n", "0x20", "-v"}).ok());
  EXPECT_EQ(*n, 32);
  EXPECT_TRUE(*v);
  EXPECT_EQ(*z, 0);
  // A second Parse on the same set writes through the same pointers. Switching a bool off uses the
  // "=" form, and "-n=-3" shows a negative value.
  ASSERT_TRUE(flags.Parse({"-v=false", "-n=-3"}).ok());
  EXPECT_FALSE(*v);
  EXPECT_EQ(*n, -3);

  ParseResult bad = flags.Parse({"-n", "abc"});
  EXPECT_EQ(bad.outcome, ParseResult::kError);
  EXPECT_EQ(bad.message, "invalid value \"abc\" for flag -n: parse error");

  std::ostringstream list;
  flags.PrintDefaults(list);
  // Zero defaults are left out, so neither -v nor -zero shows one. A one-letter flag without a
  // placeholder keeps its text on the same line after a tab.
  EXPECT_EQ(list.str(),
            "  -n connections\n    \tnumber of connections (default 10)\n"
            "  -v\tverbose\n"
            "  -zero int\n    \tno default shown\n");
}

TEST(FlagSet, DefaultUsageNamesTheProgram) {
  std::ostringstream out;
  FlagSet flags("requests");
  flags.SetOutput(out);
  flags.String("c", "requests.ini", "path to *.ini config file");
  // No usage callback is set here, so the built-in text headed by the program's name is printed.
  EXPECT_EQ(flags.Parse({"-h"}).outcome, ParseResult::kHelp);
  EXPECT_EQ(out.str(),
            "Usage of requests:\n"
            "  -c string\n    \tpath to *.ini config file (default \"requests.ini\")\n");
}

// The prefix picks the base: "017" is octal, 1*8+7 = 15, and "08" fails because 8 is no octal
// digit. An underscore may stand between digits or after a base prefix, but not doubled, first or
// last. One past INT64_MAX gives no value instead of wrapping round.
TEST(ParseGoInt, GoIntegerLiterals) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"12345", 12345},
      {"+7", 7},
      {"-42", -42},
      {"0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"017", 15},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"12.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGoInt(c.in), c.want) << "'" << c.in << "'";
}

}  // namespace
}  // namespace quarvel
