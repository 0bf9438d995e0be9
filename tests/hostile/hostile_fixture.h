// The fixture of the hostile-peer tests: each test runs the real server binary
// in a network of its own, lets a misbehaving peer loose on it, and then checks
// what must hold whatever a peer does:
//
// - a normal client still gets a correct, complete history: every message the
//   test stored, none changed, earlier ones in the order seen before;
// - the server's resident memory comes back near its level before the
//   scenario, and its open descriptors to their number before it.
//
// Memory levels are not checked in sanitizer builds, whose allocators keep
// freed memory in quarantine on purpose; everything else is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/chat_records.h"
#include "tests/e2e/server_process.h"
#include "tests/hostile/process_memory.h"
#include "tests/support/test_client.h"

namespace velmorin::hostile {

using testing::TestClient;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// How long the test waits for a state it needs (an answer, memory or
// descriptors given back) before it concludes that it will never come: a
// deadline that only a stuck server reaches, not a bound on how fast the server
// is (these machines are shared and may be busy; speed is the benchmarks'
// business).
inline constexpr auto kPatience = e2e::ServerProcess::kPatience;

// How far above its earlier level the server's resident memory may stay once
// a scenario is over (the allocator keeps some freed memory for reuse).
inline constexpr std::size_t kSettleSlack = 24 * kMiB;

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The standard output the server gets; a test may change it before SetUp
  // through the constructor of a derived fixture.
  e2e::StdoutMode stdout_mode_ = e2e::StdoutMode::kCaptured;

  e2e::ServerProcess& server() { return *server_; }
  pid_t pid() const { return server_->pid(); }

  // A client connected to port 8080; the test fails when it cannot connect.
  // Each of its receives gives up after TestClient::kReceiveTimeoutSeconds.
  std::unique_ptr<TestClient> Connect();
  // Waits until the server has read every byte `client` sent; false after
  // kPatience.
  bool AwaitReadByServer(const TestClient& client);

  // One SendMessage on a fresh connection, remembered as stored.
  void Send(const std::string& sender, const std::string& content);
  // The whole history, read on a fresh connection.
  shared::MessageList History();
  // Fails unless History() holds exactly what the test stored: the history
  // last seen, in its order, followed by every message stored since, in any
  // order (calls of different connections may be appended in either order).
  void ExpectCompleteHistory();

  // Stores `count` messages whose texts are `content_size` bytes long,
  // quickly: one peer pipelines the calls, drops the replies unread as they
  // come, waits until the server has printed them all, and resets its
  // connection.
  void StoreMessages(int count, std::size_t content_size, const std::string& sender);
  // A message text of exactly `size` bytes that names `index`.
  static std::string Content(int index, std::size_t size);

  // Messages stored by the test and not yet seen in a history.
  void Remember(shared::Message m) { stored_since_.push_back(std::move(m)); }

  // The server's resident memory, in bytes (0 if it cannot be read).
  std::size_t Resident();
  std::size_t Mapped();
  std::size_t Descriptors();
  // The resident memory once it has stopped falling for a moment.
  std::size_t SettledResident();
  // Fails unless resident memory comes back to at most `level` + `slack`
  // within kPatience (not checked in sanitizer builds).
  void ExpectResidentBackNear(std::size_t level, std::size_t slack = kSettleSlack);
  // Fails unless the open descriptors come back to at most `count` within
  // kPatience.
  void ExpectDescriptorsBackTo(std::size_t count);

  std::unique_ptr<e2e::ServerProcess> server_;
  std::size_t stdout_lines_ = 2;  // the banner

 private:
  shared::MessageList seen_;                   // the history as last read
  std::vector<shared::Message> stored_since_;  // stored after that
};

}  // namespace velmorin::hostile
