// Whole files as bytes, for tests that build or inspect files directly.
//
// Both fail the current test (and let it go on) when the file cannot be read
// or written; ReadBytes then gives no bytes. WriteBytes creates or truncates
// the file and does not sync it: a test that needs the bytes on the disk says
// so with fs::WriteFileSynced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::testutil {

std::vector<std::uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace quarvel::testutil
