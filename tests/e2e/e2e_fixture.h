// The fixture of the end-to-end tests: every test runs in a network of its
// own, where it starts the real server binary and talks to it on port 8080.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/private_network.h"
#include "tests/e2e/server_process.h"
#include "tests/support/test_client.h"

namespace velmorin::e2e {

using testing::TestClient;

// A client connected to the server on port 8080 of `host`; the test fails
// when it cannot connect.
inline std::unique_ptr<TestClient> Connect(const std::string& host = "127.0.0.1") {
  std::string error;
  auto client = TestClient::Connect(host, 8080, &error);
  EXPECT_TRUE(client) << host << ": " << error;
  return client;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterFreshNetwork(&why)) GTEST_SKIP() << why;
  }

  // Starts the server; the test fails unless it becomes ready.
  std::unique_ptr<ServerProcess> StartServer(StdoutMode mode = StdoutMode::kCaptured) {
    auto server = std::make_unique<ServerProcess>(mode);
    EXPECT_TRUE(server->started()) << server->start_error();
    EXPECT_TRUE(server->AwaitReady())
        << "stdout: " << server->Stdout() << "\nstderr: " << server->Stderr();
    return server;
  }
};

}  // namespace velmorin::e2e
