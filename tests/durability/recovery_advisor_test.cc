/*
 * Lays out directories of numbered snapshot and changes files and checks what the recovery advisor
 * makes of them: which snapshot to load, which changes to replay in which order, and what to
 * delete. The main test runs a table of cases, each in a temporary directory of its own, with a
 * fake snapshot check that records its calls. The table holds bare names, so the directory is
 * added to the expected recipe or error before comparing. The other tests cover pair selection and
 * fallback called directly, option and listing errors, and the file names shared with the log
 * writer.
 */
#include "durability/recovery_advisor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "durability/txlog_reader.h"
#include "durability/txlog_writer.h"
#include "testutil/temp_dir.h"

namespace quarvel::recovery {

// Lets gtest print a readable recipe when a comparison fails. It is found by argument-dependent
// lookup, so it has to stay in the namespace of RecoveryRecipe and outside the unnamed one below.
void PrintTo(const RecoveryRecipe& r, std::ostream* os) {
  *os << "{Snapshot=" << r.Snapshot << " Changes=[";
  for (const auto& c : r.Changes) *os << c << " ";
  *os << "] LogNumber=" << r.LogNumber << " ToDelete=[";
  for (const auto& d : r.ToDelete) *os << d << " ";
  *os << "] CompleteSnapshot=" << r.CompleteSnapshot << "}";
}

namespace {

using testutil::TempDir;

// Snapshot contents the fake check understands the way the real one judges a
// file: under 5 bytes is merely not verified, a bad checksum is an error.
const std::string kGood = "a snapshot whose checksum holds";
const std::string kShort = "abcd";
// Long enough to get past the 5-byte test in the fake check, so it reaches the comparison that
// reports an error.
const std::string kBadCrc = std::string(100, 'x');
const std::string kBadCrcError = "strored CRC 1 not equal calculated CRC 2";

enum class Kind { kFile, kDirectory, kSymlink };

struct Entry {
  std::string name;
  // For a symlink this is the link's target, stored as given, so a bare name resolves inside the
  // same directory. Directories ignore it.
  std::string contents;  // for a file
  Kind kind = Kind::kFile;
};

// The expected outcome of one case. With neither recipe nor error set, GetRecipe must succeed and
// return no recipe, as for an empty directory. An empty verified list means that the check must
// not be called at all.
struct Want {
  std::optional<RecoveryRecipe> recipe = std::nullopt;  // names relative to the directory
  std::optional<std::string> error = std::nullopt;      // "%s" stands for the directory
  std::vector<std::string> verified = {};               // snapshots checked, in order
};

struct AdvisorCase {
  std::string name;
  std::vector<Entry> entries;
  Want want;
};

// Builds an expected recipe from bare names. The order inside both lists counts, since recipes are
// compared whole: changes are listed oldest first, and in ToDelete a changes file comes before its
// snapshot.
RecoveryRecipe recipe(std::string snapshot, std::vector<std::string> changes,
                      std::int64_t logNumber, std::vector<std::string> toDelete, bool complete) {
  return RecoveryRecipe{std::move(snapshot), std::move(changes), logNumber, std::move(toDelete),
                        complete};
}

// The recipe with every name joined to dir.
RecoveryRecipe inDir(const TempDir& dir, RecoveryRecipe r) {
  // An empty name means replay from the empty state and must stay empty; joined to the directory
  // it would no longer compare equal.
  if (!r.Snapshot.empty()) r.Snapshot = dir.file(r.Snapshot);
  for (auto& c : r.Changes) c = dir.file(c);
  for (auto& d : r.ToDelete) d = dir.file(d);
  return r;
}

// The cases pin down how a recipe is chosen. If the newest snapshot verifies and has its changes,
// it is used alone and the previous pair is listed for deletion. If it is absent or too short, the
// previous pair is the base and both changes files are replayed: 4.changes with a good pair 3
// gives 3.snapshot, then 3.changes and 4.changes, log number 4, pair 3 to delete and
// CompleteSnapshot true. Only log 1 can start without a snapshot.
const std::vector<AdvisorCase>& advisorCases() {
  // A short snapshot permits a fallback, but a check that returns an error ends the search even
  // when older files are good. Previous means the next lower number present, so 4 can follow 6.
  // Names are rebuilt from the parsed number: 007.changes is reported as 7.changes. Error texts
  // are compared whole, so they must match the advisor's messages character for character.
  static const std::vector<AdvisorCase> cases = {
      {"EmptyDirectory", {}, {}},
      {"OnlyUnrelatedFiles",
       {{"test.index", "i"},
        {"test.data", "d"},
        {"m7.redo", "r"},
        {"snapshot-7.tmp", kGood},
        {"torn-tail-of-log-7-at-4096.bin", "t"},
        {"changes", "c"},
        {".snapshot", "s"}},
       {}},
      {"DirectoriesAndLinksAreSkipped",
       {{"5.changes", "", Kind::kDirectory},
        {"target", "c"},
        {"6.changes", "target", Kind::kSymlink},
        {"6.snapshot", "target", Kind::kSymlink}},
       {}},
      {"OnlyChangesOne", {{"1.changes", ""}}, {recipe("", {"1.changes"}, 1, {}, false)}},
      {"OnlySnapshotThree",
       {{"3.snapshot", kGood}},
       {std::nullopt, "has 3.shapshot file, but 3.changes file not found"}},
      {"LatestVerifiedDeletesThePreviousPair",
       {{"4.snapshot", kGood}, {"4.changes", ""}, {"3.snapshot", kGood}, {"3.changes", ""}},
       {recipe("4.snapshot", {"4.changes"}, 4, {"3.changes", "3.snapshot"}, false),
        std::nullopt,
        {"4.snapshot"}}},
      {"LatestChangesOnlyFallsBackToThePreviousSnapshot",
       {{"4.changes", ""}, {"3.snapshot", kGood}, {"3.changes", ""}},
       {recipe("3.snapshot", {"3.changes", "4.changes"}, 4, {"3.changes", "3.snapshot"}, true),
        std::nullopt,
        {"3.snapshot"}}},
      {"ChangesTwoAndOneReplayFromTheEmptyState",
       {{"2.changes", ""}, {"1.changes", ""}},
       {recipe("", {"1.changes", "2.changes"}, 2, {"1.changes"}, true)}},
      {"OnlyChangesFive", {{"5.changes", ""}}, {std::nullopt, "5.snapshot not found"}},
      {"BadChecksumStopsEvenWithGoodOlderFiles",
       {{"4.snapshot", kBadCrc}, {"4.changes", ""}, {"3.snapshot", kGood}, {"3.changes", ""}},
       {std::nullopt, "verifySnapshot %s/4.snapshot: " + kBadCrcError, {"4.snapshot"}}},
      {"GapInTheNumbersFallsBackToTheNextOlder",
       {{"6.changes", ""}, {"4.changes", ""}, {"4.snapshot", kGood}},
       {recipe("4.snapshot", {"4.changes", "6.changes"}, 6, {"4.changes", "4.snapshot"}, true),
        std::nullopt,
        {"4.snapshot"}}},
      {"LeadingZerosGiveTheCanonicalName",
       {{"007.changes", ""}, {"7.snapshot", kGood}},
       {recipe("7.snapshot", {"7.changes"}, 7, {}, false), std::nullopt, {"7.snapshot"}}},
      {"ShortLatestSnapshotWithoutPrevious",
       {{"5.snapshot", kShort}, {"5.changes", ""}},
       {std::nullopt, "5.shapshot is corrupted", {"5.snapshot"}}},
      {"EmptyLatestSnapshotFallsBack",
       {{"5.snapshot", ""}, {"5.changes", ""}, {"4.snapshot", kGood}, {"4.changes", ""}},
       {recipe("4.snapshot", {"4.changes", "5.changes"}, 5, {"4.changes", "4.snapshot"}, true),
        std::nullopt,
        {"5.snapshot", "4.snapshot"}}},
      {"ShortPreviousSnapshot",
       {{"5.changes", ""}, {"4.snapshot", kShort}, {"4.changes", ""}},
       {std::nullopt, "4.shapshot is corrupted", {"4.snapshot"}}},
      {"BadPreviousSnapshot",
       {{"5.changes", ""}, {"4.snapshot", kBadCrc}, {"4.changes", ""}},
       {std::nullopt, "verifySnapshot %s/4.snapshot: " + kBadCrcError, {"4.snapshot"}}},
      {"ShortLatestSnapshotAndPreviousWithoutChanges",
       {{"5.snapshot", kShort}, {"5.changes", ""}, {"4.snapshot", kGood}},
       {std::nullopt, "5.shapshot is corrupted and 4.changes not found", {"5.snapshot"}}},
      {"PreviousWithoutSnapshotAboveOneIsNoFallback",
       {{"3.changes", ""}, {"2.changes", ""}},
       {std::nullopt, "3.snapshot not found"}},
      {"PreviousSnapshotOnlyBehindAChangesOnlyLatestIsNoFallback",
       {{"5.changes", ""}, {"4.snapshot", kGood}},
       {std::nullopt, "5.snapshot not found"}},
      {"VerifiedLatestDeletesChangesOne",
       {{"2.snapshot", kGood}, {"2.changes", ""}, {"1.changes", ""}},
       {recipe("2.snapshot", {"2.changes"}, 2, {"1.changes"}, false),
        std::nullopt,
        {"2.snapshot"}}},
      {"PairsOlderThanThePreviousAreNeverTouched",
       {{"5.snapshot", kGood},
        {"5.changes", ""},
        {"4.snapshot", kBadCrc},
        {"4.changes", ""},
        {"3.snapshot", kGood},
        {"3.changes", ""}},
       {recipe("5.snapshot", {"5.changes"}, 5, {"4.changes", "4.snapshot"}, false),
        std::nullopt,
        {"5.snapshot"}}},
      {"UnanchoredPatternsMatchInsideNames",
       {{"x7.changes.old", ""}, {"7.snapshot", kGood}},
       {recipe("7.snapshot", {"7.changes"}, 7, {}, false), std::nullopt, {"7.snapshot"}}},
      // Why a temporary snapshot must not end in ".snapshot.tmp": it is taken for
      // snapshot 7, whose canonical file does not exist.
      {"SuffixedTemporaryNameIsTakenForASnapshot",
       {{"7.changes", ""}, {"7.snapshot.tmp", kGood}},
       {std::nullopt,
        "verifySnapshot %s/7.snapshot: open %s/7.snapshot: no such file or directory",
        {"7.snapshot"}}},
      {"BothPatternsAreTriedOnEveryName",
       {{"5.changes.5.snapshot", ""}},
       {std::nullopt,
        "verifySnapshot %s/5.snapshot: open %s/5.snapshot: no such file or directory",
        {"5.snapshot"}}},
      {"NumbersBeyondALogNumberAreSkipped",
       {{"99999999999999999999.changes", ""}, {"1.changes", ""}},
       {recipe("", {"1.changes"}, 1, {}, false)}},
      {"TemporarySnapshotAndKeptTornTailAreIgnored",
       {{"7.changes", ""},
        {"7.snapshot", kGood},
        {"snapshot-8.tmp", kShort},
        {"torn-tail-of-log-7-at-19.bin", ""}},
       {recipe("7.snapshot", {"7.changes"}, 7, {}, false), std::nullopt, {"7.snapshot"}}},
  };
  return cases;
}

void makeEntries(const TempDir& dir, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    const std::string path = dir.file(e.name);
    switch (e.kind) {
      case Kind::kFile: {
        // The stream closes at the end of this block, so the contents are on disk before the
        // advisor looks at them.
        std::ofstream out(path, std::ios::binary);
        out << e.contents;
        break;
      }
      case Kind::kDirectory:
        std::filesystem::create_directory(path);
        break;
      case Kind::kSymlink:
        std::filesystem::create_symlink(e.contents, path);
        break;
    }
  }
}

// Puts the directory's path in place of every "%s"; some messages name it twice. The search starts
// again from the beginning after each replacement, so the path itself must not contain "%s".
std::string expand(const std::string& text, const TempDir& dir) {
  std::string out = text;
  for (auto at = out.find("%s"); at != std::string::npos; at = out.find("%s")) {
    out.replace(at, 2, dir.path());
  }
  return out;
}

TEST(RecoveryAdvisor, Recipes) {
  for (const AdvisorCase& c : advisorCases()) {
    // Names the case in any failure message. A failed ASSERT leaves the whole test, so the cases
    // after it do not run, while a failed EXPECT lets the loop go on.
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeEntries(dir, c.entries);
    std::vector<std::string> verified;
    auto advisor = NewRecoveryAdvisor(
        {.Dir = dir.path(), .VerifySnapshot = [&](const std::string& path) -> Result<bool> {
           // Recorded before any outcome is decided, so checks that fail are listed too. Only the
           // base name is kept, which makes the list independent of the temporary directory.
           verified.push_back(fs::BaseName(path));
           // The advisor may ask for a canonical name that is not on disk: 7.snapshot.tmp is read
           // as snapshot 7, so 7.snapshot is checked and fails here.
           if (!std::filesystem::exists(path)) {
             return Fail("open " + path + ": no such file or directory");
           }
           std::ifstream in(path, std::ios::binary);
           const std::string contents((std::istreambuf_iterator<char>(in)), {});
           // False means not verified, which is no error and leaves the advisor free to fall back.
           // Both the empty file and the 4-byte kShort end here.
           if (contents.size() < 5) return false;
           if (contents == kBadCrc) return Fail(kBadCrcError);
           return true;
         }});
    ASSERT_TRUE(advisor) << advisor.error().message();

    const auto before = std::filesystem::directory_iterator(dir.path());
    std::vector<std::string> namesBefore;
    for (const auto& e : before) namesBefore.push_back(e.path().filename().string());

    auto got = (*advisor)->GetRecipe();
    // Three outcomes are told apart: an error, success without a recipe, and success with one. The
    // double dereference below unwraps first the Result and then the optional.
    if (c.want.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), expand(*c.want.error, dir));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      if (c.want.recipe) {
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, inDir(dir, *c.want.recipe));
      } else {
        EXPECT_FALSE(got->has_value());
      }
    }
    // Compared after errors as well. The list shows both the order of checks and that no snapshot
    // was checked needlessly: with a good 5.snapshot, the bad 4.snapshot must not appear.
    EXPECT_EQ(verified, c.want.verified);

    // The advisor changes nothing in the directory.
    std::vector<std::string> namesAfter;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      namesAfter.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so both lists are sorted before they are compared.
    // Only names are compared, not contents.
    std::sort(namesBefore.begin(), namesBefore.end());
    std::sort(namesAfter.begin(), namesAfter.end());
    EXPECT_EQ(namesAfter, namesBefore);
  }
}

// Calls the steps behind GetRecipe directly. Pair 8 has a snapshot but no changes, and is still
// kept as the previous pair because the latest pair has a snapshot of its own.
TEST(RecoveryAdvisor, PairsKeepOnlyAPreviousPairOneCanFallBackTo) {
  TempDir dir;
  makeEntries(dir, {{"9.changes", ""}, {"9.snapshot", kGood}, {"8.snapshot", kGood}});
  auto advisor = NewRecoveryAdvisor(
      {.Dir = dir.path(),
       .VerifySnapshot = [](const std::string&) -> Result<bool> { return true; }});
  ASSERT_TRUE(advisor);
  auto pairs = (*advisor)->getSnapshotChangesPairs();
  ASSERT_TRUE(pairs) << pairs.error().message();
  EXPECT_EQ(pairs->latest, (SnapshotChangesPair{dir.file("9.snapshot"), dir.file("9.changes"), 9}));
  EXPECT_EQ(pairs->previous, (SnapshotChangesPair{dir.file("8.snapshot"), "", 8}));

  // Falling back to a pair without changes and without a snapshot to start from.
  auto recipe = (*advisor)->tryPrevPair(*pairs->latest, *pairs->previous);
  ASSERT_FALSE(recipe);
  EXPECT_EQ(recipe.error().message(), "9.shapshot is corrupted and 8.changes not found");
}

TEST(RecoveryAdvisor, OptionsAndListingErrors) {
  auto ok = [](const std::string&) -> Result<bool> { return true; };
  struct Case {
    RecoveryAdvisorOptions opts;
    std::string error;
  };
  // With both options missing the error names Dir, so Dir has to be checked before VerifySnapshot.
  const std::vector<Case> cases = {
      {{.Dir = "", .VerifySnapshot = nullptr}, "Dir option is required"},
      {{.Dir = "", .VerifySnapshot = ok}, "Dir option is required"},
      {{.Dir = "data", .VerifySnapshot = nullptr}, "VerifySnapshot option is required"},
  };
  for (const auto& c : cases) {
    auto a = NewRecoveryAdvisor(c.opts);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.error);
  }

  TempDir dir;
  const std::string missing = dir.file("no-such-dir");
  // Creating the advisor does not look at the directory, so a missing one is reported only by
  // GetRecipe.
  auto a = NewRecoveryAdvisor({.Dir = missing, .VerifySnapshot = ok});
  ASSERT_TRUE(a);
  auto got = (*a)->GetRecipe();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + missing + ": no such file or directory");
}

TEST(RecoveryAdvisor, NamesAgreeWithTheWriterAndAvoidThePatterns) {
  // The writer creates the changes files and the advisor looks for them, so both must build the
  // same name. The last number does not fit in 32 bits and would show a narrowing.
  for (std::int64_t n : {std::int64_t{1}, std::int64_t{7}, std::int64_t{1234567890123}}) {
    EXPECT_EQ(joinChangesFileName("../data", n), txlog::JoinChangesFileName("../data", n));
  }
  EXPECT_EQ(joinSnapshotFileName("data", 7), "data/7.snapshot");
  // The number follows the word here, so the name holds no "7.snapshot" for the advisor's
  // unanchored patterns to find, and an unfinished snapshot is not taken for a real one.
  EXPECT_EQ(TempSnapshotFileName(7), "snapshot-7.tmp");
  EXPECT_TRUE(IsTempSnapshotFileName("snapshot-7.tmp"));
  EXPECT_TRUE(IsTempSnapshotFileName(TempSnapshotFileName(1234567890123)));
  // Near misses: the final name, text after or before a valid name, no digits, and a letter after
  // the digits. The whole name has to match.
  for (std::string_view other : {"7.snapshot", "snapshot-7.tmp.old", "xsnapshot-7.tmp",
                                 "snapshot-.tmp", "snapshot-7x.tmp"}) {
    EXPECT_FALSE(IsTempSnapshotFileName(other)) << other;
  }
}

}  // namespace
}  // namespace quarvel::recovery
