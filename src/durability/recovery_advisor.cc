// The recovery advisor.
//
// Invariants:
//   (1) The advisor only reads: it lists the directory, asks about entry kinds
//       and calls VerifySnapshot; every file stays as it was.
//   (2) A recipe never loads a snapshot that VerifySnapshot did not verify, and
//       a snapshot whose check fails with an error stops the start even when
//       an older pair could serve: a checksum mismatch is damage, not a crash
//       leftover.
//   (3) A recipe always ends with the newest changes file, so the log writer
//       continues with the newest number; a fallback writes snapshot LogNumber
//       before that last file is replayed (CompleteSnapshot).
//   (4) Only the two newest log numbers are ever looked at, and ToDelete names
//       files of the previous pair only, and only after a snapshot that covers
//       them has been verified or is written by the recipe.
//   (5) Names the patterns do not match are invisible: temporary snapshots and
//       kept torn tails among them.
#include "durability/recovery_advisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>

namespace quarvel::recovery {
namespace {

const std::regex reChanges(R"((\d+)\.changes)");
const std::regex reSnapshot(R"((\d+)\.snapshot)");
const std::regex reTempSnapshot(R"(snapshot-\d+\.tmp)");

// The number of the leftmost match of re in name, if any and if it fits.
std::optional<std::int64_t> logNumberIn(const std::string& name, const std::regex& re) {
  std::smatch m;
  if (!std::regex_search(name, m, re)) return std::nullopt;
  const std::string digits = m[1].str();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string joinChangesFileName(std::string_view dir, std::int64_t logNumber) {
  return fs::JoinPath(dir, fmt::format("{}.changes", logNumber));
}

std::string joinSnapshotFileName(std::string_view dir, std::int64_t logNumber) {
  return fs::JoinPath(dir, fmt::format("{}.snapshot", logNumber));
}

std::string TempSnapshotFileName(std::int64_t logNumber) {
  return fmt::format("snapshot-{}.tmp", logNumber);
}

bool IsTempSnapshotFileName(std::string_view name) {
  return std::regex_match(name.begin(), name.end(), reTempSnapshot);
}

RecoveryAdvisor::RecoveryAdvisor(std::string dir, VerifySnapshotFunc verifySnapshot,
                                 fs::FileSystem& fsys)
    : dir_(std::move(dir)), verifySnapshot_(std::move(verifySnapshot)), fs_(fsys) {}

Result<std::unique_ptr<RecoveryAdvisor>> NewRecoveryAdvisor(RecoveryAdvisorOptions opts) {
  if (opts.Dir.empty()) return Fail("Dir option is required");
  if (!opts.VerifySnapshot) return Fail("VerifySnapshot option is required");
  fs::FileSystem& fsys = opts.FileSystem != nullptr ? *opts.FileSystem : fs::DefaultFileSystem();
  return std::unique_ptr<RecoveryAdvisor>(
      new RecoveryAdvisor(std::move(opts.Dir), std::move(opts.VerifySnapshot), fsys));
}

Result<RecoveryAdvisor::Pairs> RecoveryAdvisor::getSnapshotChangesPairs() {
  auto names = fs_.ListDir(dir_);
  if (!names) return Fail(names.error());

  struct Found {
    bool changes = false;
    bool snapshot = false;
  };
  std::map<std::int64_t, Found, std::greater<>> byNumber;  // highest first
  for (const std::string& name : *names) {
    const auto changes = logNumberIn(name, reChanges);
    const auto snapshot = logNumberIn(name, reSnapshot);
    if (!changes && !snapshot) continue;
    auto regular = fs_.IsRegularFile(fs::JoinPath(dir_, name));
    if (!regular) return Fail(regular.error());
    if (!*regular) continue;
    if (changes) byNumber[*changes].changes = true;
    if (snapshot) byNumber[*snapshot].snapshot = true;
  }

  Pairs out;
  if (byNumber.empty()) return out;
  auto pairOf = [this](std::int64_t n, const Found& f) {
    SnapshotChangesPair p;
    p.LogNumber = n;
    if (f.changes) p.ChangesFileName = joinChangesFileName(dir_, n);
    if (f.snapshot) p.SnapshotFileName = joinSnapshotFileName(dir_, n);
    return p;
  };
  auto it = byNumber.begin();
  const SnapshotChangesPair latest = pairOf(it->first, it->second);
  if (latest.ChangesFileName.empty()) {
    return Failf("has {}.shapshot file, but {}.changes file not found", latest.LogNumber,
                 latest.LogNumber);
  }
  out.latest = latest;
  if (++it == byNumber.end()) return out;
  const SnapshotChangesPair prev = pairOf(it->first, it->second);
  // Fall back only to a pair that can start a replay (a snapshot, or the empty
  // state of log 1) and that adds something: its own changes, or the state
  // the latest snapshot would have given.
  const bool canStart = !prev.SnapshotFileName.empty() || prev.LogNumber == 1;
  const bool bridges = !prev.ChangesFileName.empty() || !latest.SnapshotFileName.empty();
  if (canStart && bridges) out.previous = prev;
  return out;
}

Result<std::optional<RecoveryRecipe>> RecoveryAdvisor::GetRecipe() {
  auto pairs = getSnapshotChangesPairs();
  if (!pairs) return Fail(pairs.error());
  if (!pairs->latest) return std::optional<RecoveryRecipe>();
  const SnapshotChangesPair& latest = *pairs->latest;
  const std::optional<SnapshotChangesPair>& prev = pairs->previous;

  auto fallBack = [&]() -> Result<std::optional<RecoveryRecipe>> {
    auto recipe = tryPrevPair(latest, *prev);
    if (!recipe) return Fail(recipe.error());
    return std::optional<RecoveryRecipe>(std::move(*recipe));
  };

  if (!latest.SnapshotFileName.empty()) {
    auto verified = verifySnapshot_(latest.SnapshotFileName);
    if (!verified) {
      return Fail(verified.error().wrap(fmt::format("verifySnapshot {}", latest.SnapshotFileName)));
    }
    if (*verified) {
      RecoveryRecipe recipe;
      recipe.Snapshot = latest.SnapshotFileName;
      recipe.Changes = {latest.ChangesFileName};
      recipe.LogNumber = latest.LogNumber;
      if (prev && !prev->ChangesFileName.empty()) recipe.ToDelete.push_back(prev->ChangesFileName);
      if (prev && !prev->SnapshotFileName.empty()) {
        recipe.ToDelete.push_back(prev->SnapshotFileName);
      }
      return recipe;
    }
    if (!prev) return Failf("{}.shapshot is corrupted", latest.LogNumber);
    return fallBack();
  }

  if (!prev) {
    if (latest.LogNumber == 1) {
      RecoveryRecipe recipe;
      recipe.Changes = {latest.ChangesFileName};
      recipe.LogNumber = 1;
      return recipe;
    }
    return Failf("{}.snapshot not found", latest.LogNumber);
  }
  return fallBack();
}

Result<RecoveryRecipe> RecoveryAdvisor::tryPrevPair(const SnapshotChangesPair& latest,
                                                    const SnapshotChangesPair& prev) {
  RecoveryRecipe recipe;
  recipe.LogNumber = latest.LogNumber;
  recipe.CompleteSnapshot = true;
  if (!prev.ChangesFileName.empty() && !prev.SnapshotFileName.empty()) {
    auto verified = verifySnapshot_(prev.SnapshotFileName);
    if (!verified) {
      return Fail(verified.error().wrap(fmt::format("verifySnapshot {}", prev.SnapshotFileName)));
    }
    if (!*verified) return Failf("{}.shapshot is corrupted", prev.LogNumber);
    recipe.Snapshot = prev.SnapshotFileName;
    recipe.Changes = {prev.ChangesFileName, latest.ChangesFileName};
    recipe.ToDelete = {prev.ChangesFileName, prev.SnapshotFileName};
    return recipe;
  }
  if (!prev.ChangesFileName.empty()) {
    recipe.Changes = {prev.ChangesFileName, latest.ChangesFileName};
    recipe.ToDelete = {prev.ChangesFileName};
    return recipe;
  }
  return Failf("{}.shapshot is corrupted and {}.changes not found", latest.LogNumber,
               prev.LogNumber);
}

}  // namespace quarvel::recovery
