#include "platform/ini.h"

#include <ini.h>

#include <cstring>

#include "platform/flags.h"

namespace quarvel {
namespace {

// Feeds inih one line at a time from memory and notices lines longer than
// inih's fixed line buffer, which it would otherwise split and half-read.
struct LineSource {
  std::string_view text;
  std::size_t pos = 0;
  int line = 0;           // lines handed out so far
  int too_long_line = 0;  // first line that did not fit, 0 if none
};

char* ReadLine(char* str, int num, void* stream) {
  auto* src = static_cast<LineSource*>(stream);
  if (src->pos >= src->text.size() || num <= 1) return nullptr;
  std::string_view rest = src->text.substr(src->pos);
  std::size_t nl = rest.find('\n');
  std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
  std::size_t room = static_cast<std::size_t>(num - 1);
  ++src->line;
  if (len == room + 1 && nl != std::string_view::npos) {
    --len;  // the line fits without its line break, which inih does not need
    src->pos += 1;
  }
  if (len > room) {
    if (src->too_long_line == 0) src->too_long_line = src->line;
    len = room;
    // Skip the rest of the long line so that inih does not see it as a line.
    src->pos += nl == std::string_view::npos ? rest.size() : nl + 1;
  } else {
    src->pos += len;
  }
  std::memcpy(str, rest.data(), len);
  str[len] = '\0';
  return str;
}

struct Collector {
  std::map<std::string, std::string, std::less<>> values;
};

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* c = static_cast<Collector*>(user);
  if (section != nullptr && section[0] != '\0') return 1;  // only the default section
  c->values[name] = value;
  return 1;
}

}  // namespace

std::optional<std::string> IniFile::Lookup(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string IniFile::GetString(std::string_view key, std::string_view default_value) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string(default_value) : it->second;
}

std::optional<std::int64_t> IniFile::LookupInt(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return ParseGoInt(it->second);
}

std::int64_t IniFile::GetInt(std::string_view key, std::int64_t default_value) const {
  return LookupInt(key).value_or(default_value);
}

Result<IniFile> ParseIni(std::string_view text, std::string_view name) {
  if (text.find('\0') != std::string_view::npos) {
    return Failf("{}: syntax error: NUL byte in file", name);
  }
  LineSource src{text};
  Collector c;
  int rc = ::ini_parse_stream(&ReadLine, &src, &OnValue, &c);
  int bad = rc > 0 ? rc : 0;
  if (src.too_long_line != 0 && (bad == 0 || src.too_long_line < bad)) {
    return Failf("{}: syntax error on line {}: line too long", name, src.too_long_line);
  }
  if (rc < 0) return Failf("{}: cannot parse", name);
  if (bad > 0) return Failf("{}: syntax error on line {}", name, bad);
  return IniFile(std::move(c.values));
}

Result<IniFile> ReadIniFile(const std::string& path, fs::FileSystem& fsys) {
  auto data = fsys.ReadFile(path);
  if (!data) return Fail(data.error());
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  return ParseIni(text, path);
}

}  // namespace quarvel
