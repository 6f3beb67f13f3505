// WebAssets: the files of the web page (web/ and the charting library),
// compiled into the program at build time so that the page needs no network
// and no files beside the binary.
#pragma once

#include <span>
#include <string_view>

namespace quarvel::http {

struct WebAsset {
  std::string_view name;          // "index.html", "app.js", "dygraph.min.js", ...
  std::string_view content_type;
  std::span<const unsigned char> data;
};

// The asset of that name, or nullptr. The table is generated (web_assets.cc).
const WebAsset* FindWebAsset(std::string_view name);

}  // namespace quarvel::http
