// A temporary directory for one test, removed with everything in it when the
// object goes.
//
// It is made under std::filesystem::temp_directory_path() (so $TMPDIR, read at
// construction, decides where), named "<prefix>-XXXXXX". When no directory can
// be made the test program stops with a message: a test without its directory
// could only go on to write somewhere it should not.
//
//   testutil::TempDir dir("txlog");
//   WriteSomething(dir.file("changes.1"));
#pragma once

#include <string>
#include <string_view>

namespace quarvel::testutil {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quarvel");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory, joined as fs::JoinPath does.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace quarvel::testutil
