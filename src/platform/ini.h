// INI configuration files.
//
// Only the default section is read: the `key = value` lines before the first
// `[section]` line. Keys are case-sensitive; blanks around the key and the
// value are trimmed; lines starting with ';' or '#' are comments, and so is
// the rest of a line after " ;". A key given twice keeps its last value.
// A missing or unreadable file gives "open PATH: no such file or directory"
// (the system's reason); a malformed line gives "PATH: syntax error on line N".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"

namespace quarvel {

class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}

  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  // nullopt when the key is absent.
  std::optional<std::string> Lookup(std::string_view key) const;
  // The value, or default_value when the key is absent.
  std::string GetString(std::string_view key, std::string_view default_value = "") const;
  // The value parsed as a Go integer literal (ParseGoInt: "12345", "-3",
  // "0x1F", "1_000"); nullopt when the key is absent or the value is not an
  // integer ("abc", "", "12.5", out of the 64-bit range).
  std::optional<std::int64_t> LookupInt(std::string_view key) const;
  // LookupInt, or default_value when the key is absent OR not an integer.
  std::int64_t GetInt(std::string_view key, std::int64_t default_value = 0) const;

  const std::map<std::string, std::string, std::less<>>& Values() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Parses INI text; `name` is the file name used in error texts.
[[nodiscard]] Result<IniFile> ParseIni(std::string_view text, std::string_view name);
// Reads and parses the file through fsys.
[[nodiscard]] Result<IniFile> ReadIniFile(const std::string& path,
                                          fs::FileSystem& fsys = fs::DefaultFileSystem());

}  // namespace quarvel
