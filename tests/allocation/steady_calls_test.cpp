// A connection that has made a call before allocates nothing on the heap for
// the calls that follow: the serving loop's per-call work (reading the
// request, looking up its method, the argument and reply records, encoding
// and sending the response) reuses what the connection's first calls left.
//
// This program counts every allocation made through operator new on the
// server's threads (the client of the test runs on the main thread, which is
// not counted), so it is a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "callserver/event_loop.h"
#include "callserver/io_backend.h"
#include "callserver/service_table.h"
#include "server/server.h"
#include "shared/chat_records.h"
#include "tests/support/test_client.h"

namespace {

std::atomic<std::uint64_t> g_counted{0};
thread_local bool t_uncounted = false;

void* Allocate(std::size_t size) {
  if (!t_uncounted) g_counted.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (!t_uncounted) g_counted.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace velmorin::callserver {
namespace {

using testing::TestClient;

class SteadyCallsTest : public ::testing::TestWithParam<IoBackendKind> {
 protected:
  void SetUp() override {
    t_uncounted = true;
    if (GetParam() == IoBackendKind::kIoUring && ProbeIoBackend() != IoBackendKind::kIoUring) {
      GTEST_SKIP() << "io_uring is refused here";
    }
    ASSERT_FALSE(table_.AddService(chat_));
    asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    loops_ = std::make_unique<ConnectionLoops>(table_, pool_, 1, GetParam());
    std::string error;
    client_ = TestClient::Connect("127.0.0.1", acceptor_.local_endpoint().port(), &error);
    ASSERT_TRUE(client_) << error;
    loops_->Adopt(acceptor_.accept().release());
  }

  // Makes `count` calls of `method` one after another, each answered before
  // the next is sent; returns the allocations the server made meanwhile.
  template <class Args, class Reply>
  std::uint64_t Calls(const char* method, const Args& args, int count) {
    const std::uint64_t before = g_counted.load();
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(client_->SendRequest(method, seq_, args));
      protocol::Response header;
      Reply reply;
      EXPECT_FALSE(client_->ReadResponse(header, reply));
      EXPECT_EQ(header.Seq, seq_);
      EXPECT_EQ(header.Error, "");
      ++seq_;
    }
    return g_counted.load() - before;
  }

  server::ChatServer chat_;
  ServiceTable table_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::unique_ptr<ConnectionLoops> loops_;
  std::unique_ptr<TestClient> client_;
  std::uint64_t seq_ = 1;
};

TEST_P(SteadyCallsTest, HistoryReadsAllocateNothingOnceTheConnectionHasMadeOne) {
  const shared::GetHistoryArgs get;
  // An empty history, then one whose reply is written from its own storage.
  for (int messages : {0, 300}) {
    for (int i = 0; i < messages; ++i) {
      Calls<shared::SendMessageArgs, shared::SendMessageReply>(
          "ChatServer.SendMessage", shared::SendMessageArgs{"ann", "message " + std::to_string(i)},
          1);
    }
    Calls<shared::GetHistoryArgs, shared::GetHistoryReply>("ChatServer.GetHistory", get, 20);
    EXPECT_EQ(
        (Calls<shared::GetHistoryArgs, shared::GetHistoryReply>("ChatServer.GetHistory", get, 500)),
        0u)
        << "history of " << messages;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SteadyCallsTest,
                         ::testing::Values(IoBackendKind::kIoUring, IoBackendKind::kEpoll),
                         [](const ::testing::TestParamInfo<IoBackendKind>& info) {
                           return info.param == IoBackendKind::kIoUring ? "io_uring" : "epoll";
                         });

}  // namespace
}  // namespace velmorin::callserver
