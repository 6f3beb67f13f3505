/*
 * Checks how an error's kind travels: wrapping adds context in front of the message and keeps the
 * kind, and system errors take their kind from the errno.
 */
#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fd.h"

namespace quarvel {
namespace {

TEST(Error, KindSurvivesWrappingButEndOfStreamDoesNot) {
  const Error damaged = Error("bad page", Error::Kind::kDamaged).wrap("FetchIndexPage(7)");
  EXPECT_EQ(damaged.message(), "FetchIndexPage(7): bad page");
  EXPECT_TRUE(damaged.Is(Error::Kind::kDamaged));

  const Error eof = Error::EndOfStream();
  EXPECT_TRUE(eof.IsEndOfStream());
  // End of stream is lost on wrapping, so callers must test for it before they add context.
  EXPECT_FALSE(eof.wrap("read req").IsEndOfStream());
  EXPECT_TRUE(eof.as(Error::Kind::kDamaged).Is(Error::Kind::kDamaged));
}

TEST(Error, SystemErrorsCarryTheKindOfTheirErrno) {
  struct Case {
    int errnum;
    Error::Kind kind;
  };
  // Both disk-full and over-quota map to kNoSpace, while EAGAIN counts as a limit; an errno
  // without its own kind, such as EIO, gives kOther.
  for (const Case& c : {Case{ENOSPC, Error::Kind::kNoSpace}, Case{EDQUOT, Error::Kind::kNoSpace},
                        Case{EMFILE, Error::Kind::kLimit}, Case{ENFILE, Error::Kind::kLimit},
                        Case{EAGAIN, Error::Kind::kLimit}, Case{ENOENT, Error::Kind::kNotFound},
                        Case{EIO, Error::Kind::kOther}}) {
    const Error err = SysError("write", "/d/test.data", c.errnum);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    EXPECT_EQ(err.wrap("atree").kind(), c.kind);
  }
  EXPECT_EQ(SysError("write", "/d/test.data", ENOSPC).message(),
            "write /d/test.data: no space left on device");
}

}  // namespace
}  // namespace quarvel
