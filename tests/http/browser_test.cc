// The web page in a real browser: headless Chromium loads the page of a
// server filled with a week of one metric and must draw it, as a chart (a
// canvas and a screenshot that is not blank) and as the table below it.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "http/http_testing.h"

namespace quarvel {
namespace {

std::string chromiumPath() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

// The pixels of an 8-bit RGB or RGBA, non-interlaced PNG (what Chromium's
// screenshots are), as RGB; empty when the file is anything else.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};
Image readPNG(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(f[at])) << 24) | (std::uint32_t(std::uint8_t(f[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(f[at + 2])) << 8) | std::uint32_t(std::uint8_t(f[at + 3]));
  };
  Image img;
  if (f.size() < 33 || f.compare(1, 3, "PNG") != 0) return img;
  int channels = 0;
  std::string idat;
  for (std::size_t at = 8; at + 8 <= f.size();) {
    const std::uint32_t len = u32(at);
    const std::string type = f.substr(at + 4, 4);
    if (type == "IHDR") {
      img.width = static_cast<int>(u32(at + 8));
      img.height = static_cast<int>(u32(at + 12));
      const int depth = std::uint8_t(f[at + 16]), color = std::uint8_t(f[at + 17]);
      const int interlace = std::uint8_t(f[at + 20]);
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return {};
      channels = color == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      idat += f.substr(at + 8, len);
    }
    at += 12 + len;
  }
  const std::size_t stride = static_cast<std::size_t>(img.width) * channels;
  std::vector<std::uint8_t> raw((stride + 1) * img.height);
  uLongf rawLen = raw.size();
  if (channels == 0 ||
      ::uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      rawLen != raw.size()) {
    return {};
  }
  std::vector<std::uint8_t> px(stride * img.height);
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* src = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &px[y * stride];
    const std::uint8_t* up = y > 0 ? &px[(y - 1) * stride] : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= static_cast<std::size_t>(channels) ? row[x - channels] : 0;
      const int b = up ? up[x] : 0;
      const int c = up && x >= static_cast<std::size_t>(channels) ? up[x - channels] : 0;
      int pred = 0;
      if (filter == 1) pred = a;
      else if (filter == 2) pred = b;
      else if (filter == 3) pred = (a + b) / 2;
      else if (filter == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[x] = static_cast<std::uint8_t>(src[x] + pred);
    }
  }
  img.rgb.reserve(static_cast<std::size_t>(img.width) * img.height * 3);
  for (std::size_t i = 0; i < px.size(); i += channels) {
    img.rgb.insert(img.rgb.end(), {px[i], px[i + 1], px[i + 2]});
  }
  return img;
}

// Pixels in the colour dygraphs gives the first series (teal: green and blue
// alike and above red), its line and its light band; the page's other
// colours (black, greys, the blue of the selected metric) are not.
int seriesPixels(const Image& img) {
  int n = 0;
  for (std::size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
    const int r = img.rgb[i], g = img.rgb[i + 1], b = img.rgb[i + 2];
    if (g > r + 15 && std::abs(g - b) < 20) ++n;
  }
  return n;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BrowserTest, PageDrawsAWeekOfOneMetric) {
  const std::string chromium = chromiumPath();
  if (chromium.empty()) {
    GTEST_SKIP() << "Chromium is not installed (Debian package chromium, installed by "
                    "scripts/install-deps where the archive has it): the browser test is skipped";
  }
  auto s = httptest::Start();
  ASSERT_TRUE(s.proc);
  auto c = s.Client();
  ASSERT_EQ(c.Put("/api/v1/metrics/42", R"({"type":"instant","digits":2})", "application/json")->status, 201);
  constexpr std::uint32_t kT0 = 1700438400;
  constexpr int kWeek = 10080;
  std::string csv;
  for (int i = 0; i < kWeek; ++i) {
    csv += fmt::format("42,{},{:.2f}\n", kT0 + i * 60, 20 + 5 * std::sin(i / 240.0));
  }
  auto imp = c.Post("/api/v1/import", csv, "text/csv");
  ASSERT_TRUE(imp);
  ASSERT_EQ(imp->status, 200) << imp->body;

  const std::string dir = testutil::MakeTempDir("browser");
  auto run = [&](const std::string& url, const std::string& what) {
    testutil::ChildProcess::Options o;
    o.binary = chromium;
    o.args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + dir + "/profile", "--window-size=1280,900",
              "--virtual-time-budget=20000", what, url};
    o.env = {{"HOME", dir}, {"TZ", "UTC"}};
    return testutil::RunProgram(o, std::chrono::seconds(120));
  };
  const std::string base = fmt::format("http://127.0.0.1:{}/", s.http_port);

  // Raw measures: every one of them reaches the chart; the table shows the
  // first rows of the same data.
  auto dom = run(base + "#metric=42&range=week&group=raw", "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find("data-state=\"drawn\""), std::string::npos) << dom.out.substr(0, 2000);
  EXPECT_NE(dom.out.find(fmt::format("data-rows=\"{}\"", kWeek)), std::string::npos);
  EXPECT_GE(count(dom.out, "<canvas"), 1);
  EXPECT_GE(count(dom.out, "<tr>"), 2000);
  EXPECT_NE(dom.out.find("<td>2023-11-20 00:00:00</td><td>20.00</td>"), std::string::npos);
  std::smatch ms;
  if (std::regex_search(dom.out, ms, std::regex("data-draw-ms=\"([0-9]+)\""))) {
    std::cout << "page drew " << kWeek << " measures in " << ms[1] << " ms\n";
  }

  // Hourly min/max/avg band: 168 rows, and a screenshot with a chart on it (a
  // blank page compresses to a few kilobytes).
  const std::string shot = dir + "/hourly.png";
  auto png = run(base + "#metric=42&range=week&group=hour", "--screenshot=" + shot);
  ASSERT_EQ(png.status, 0) << png.err;
  Image img = readPNG(shot);
  ASSERT_EQ(img.width, 1280) << "not a screenshot this test can read: " << shot;
  EXPECT_GT(seriesPixels(img), 5000) << "no chart on the screenshot " << shot;
  // The same page for a metric without measures shows no series at all.
  ASSERT_EQ(c.Put("/api/v1/metrics/43", R"({"type":"instant"})", "application/json")->status, 201);
  const std::string emptyShot = dir + "/empty.png";
  ASSERT_EQ(run(base + "#metric=43&range=week&group=hour", "--screenshot=" + emptyShot).status, 0);
  EXPECT_LT(seriesPixels(readPNG(emptyShot)), 100);
  auto hourly = run(base + "#metric=42&range=week&group=hour", "--dump-dom");
  EXPECT_NE(hourly.out.find("data-rows=\"168\""), std::string::npos);
  EXPECT_EQ(s.proc->Stop(), 0);
}

}  // namespace
}  // namespace quarvel
