/*
 * Gives tests whole-file reads and writes that report trouble as a non-fatal test failure instead
 * of handing back an error.
 */
#include "testutil/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"

namespace quarvel::testutil {

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  auto bytes = fs::DefaultFileSystem().ReadFile(path);
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << path << ": " << bytes.error().message();
    return {};
  }
  return std::move(*bytes);
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream's buffer, so a write error that appears only then is still seen by
  // the check below.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace quarvel::testutil
