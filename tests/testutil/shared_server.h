// A fixture whose tests share one running server, for suites of many quick
// tests that would otherwise spend their time starting and stopping servers.
//
// The server (build/bin/database, ServerProcess defaults) starts before the
// suite's first test and is stopped after its last with SIGTERM, which must
// end it with exit status 0. Each fixture passes itself as Derived and so gets
// a server of its own. Tests must not depend on one another's data: give each
// one fresh metric identifiers.
//
//   class AppendTest : public testutil::SharedServerTest<AppendTest> { ... };
//   TEST_F(AppendTest, Something) { auto c = net::Dial(server_->addr()); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testutil/server_process.h"

namespace quarvel::testutil {

template <class Derived>
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = ServerProcess::Start();
    ASSERT_TRUE(server_) << ServerProcess::LastError();
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stop(), 0);
    }
    server_.reset();
  }
  // A suite whose server did not start fails each test at once.
  void SetUp() override { ASSERT_TRUE(server_); }

  static inline std::unique_ptr<ServerProcess> server_;
};

}  // namespace quarvel::testutil
