// The recovery advisor over arbitrary directory listings. The input is the
// listing: names separated by newlines (each name is a regular file, except
// those starting with "d:"), and, after a line "--", the verdict of each
// snapshot check in turn (a byte: 0 verified, 1 not verified, 2 an error).
// Whatever the names, the advisor returns a recipe or an error; a recipe
// ends with the changes file the writer appends to, and starts from a
// snapshot only if that snapshot's check passed. (Its paths are rebuilt from
// the log numbers, so they need not be names of the listing.)
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "durability/recovery_advisor.h"
#include "fuzz_util.h"

namespace {

using namespace quarvel;

class ListingFs final : public fs::FileSystem {
 public:
  std::vector<std::string> names;  // as listed, sorted
  std::set<std::string> dirs;

  Result<std::unique_ptr<fs::File>> Open(const std::string& path, unsigned, unsigned) override {
    return Failf("open {}: not in a listing", path);
  }
  Status Remove(const std::string& path) override { return Failf("remove {}: refused", path); }
  Status Rename(const std::string& from, const std::string&) override {
    return Failf("rename {}: refused", from);
  }
  Result<std::vector<std::string>> ListDir(const std::string&) override { return names; }
  Status SyncDir(const std::string&) override { return Ok(); }
  Result<bool> Exists(const std::string& path) override { return has(path); }
  Result<std::uint64_t> FileSize(const std::string&) override { return 0; }
  Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) override {
    return Failf("read {}: not in a listing", path);
  }
  Status MkdirAll(const std::string&, unsigned) override { return Ok(); }
  Result<bool> IsRegularFile(const std::string& path) override {
    if (!has(path)) return Failf("stat {}: no such file or directory", path);
    return !dirs.contains(fs::BaseName(path));
  }

 private:
  bool has(const std::string& path) const {
    return std::binary_search(names.begin(), names.end(), fs::BaseName(path));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view verdicts;
  if (auto cut = text.find("\n--\n"); cut != std::string_view::npos) {
    verdicts = text.substr(cut + 4);
    text = text.substr(0, cut);
  }
  ListingFs fsys;
  std::set<std::string> unique;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view name = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    bool dir = name.starts_with("d:");
    if (dir) name.remove_prefix(2);
    // A directory entry has a non-empty name without '/' or NUL.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      continue;
    }
    unique.insert(std::string(name));
    if (dir) fsys.dirs.insert(std::string(name));
  }
  fsys.names.assign(unique.begin(), unique.end());

  std::size_t asked = 0;
  std::set<std::string> passed;
  recovery::RecoveryAdvisorOptions opts;
  opts.Dir = "db";
  opts.FileSystem = &fsys;
  opts.VerifySnapshot = [&](const std::string& path) -> Result<bool> {
    if (++asked > 2) __builtin_trap();  // at most two snapshots are checked
    std::uint8_t v = asked <= verdicts.size() ? static_cast<std::uint8_t>(verdicts[asked - 1]) : 0;
    switch (v % 3) {
      case 0:
        passed.insert(path);
        return true;
      case 1:
        return false;
      default:
        return Fail("stored CRC 1 not equal calculated CRC 2");
    }
  };
  auto advisor = recovery::NewRecoveryAdvisor(std::move(opts));
  if (!advisor) __builtin_trap();
  auto recipe = (*advisor)->GetRecipe();
  if (!recipe || !*recipe) return 0;
  const recovery::RecoveryRecipe& r = **recipe;
  if (!r.Snapshot.empty() && !passed.contains(r.Snapshot)) __builtin_trap();
  if (r.Changes.empty() || r.Changes.back() != recovery::joinChangesFileName("db", r.LogNumber)) {
    // The last changes file replayed is the one the writer appends to.
    if (!r.Changes.empty()) __builtin_trap();
  }
  if (r.LogNumber < 1) __builtin_trap();
  return 0;
}
