// A long run of the server's own accept loop, connections and chat service,
// in this process: many connections, each making a mix of calls and leaving in
// its own way. Afterwards the heap holds what it held before plus the messages
// stored, and, once everything is torn down, nothing is lost: built with
// AddressSanitizer, LeakSanitizer checks that at the exit of the program.
//
// VELMORIN_LEAK_CALLS sets the number of calls (default 20,000; `make
// leakcheck` runs 200,000).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#if defined(__SANITIZE_ADDRESS__)
// Part of the sanitizer runtime's allocator interface, which GCC does not
// ship a header for.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "callserver/service_declaration.h"
#include "server/accept_loop.h"
#include "server/listener.h"
#include "server/server.h"
#include "tests/e2e/deadline.h"
#include "tests/support/test_client.h"

namespace velmorin::server {
namespace {

using protocol::Response;
using testing::TestClient;
using namespace std::chrono_literals;

std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::size_t OpenDescriptorsOfThisProcess() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Sends standard output to /dev/null while it lives: every SendMessage prints
// a console line, and none of them matters here.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

int CallsWanted() {
  const char* text = std::getenv("VELMORIN_LEAK_CALLS");
  const int calls = text != nullptr ? std::atoi(text) : 0;
  return calls > 0 ? calls : 20000;
}

// One connection's life: `calls` calls in batches of pipelined requests, then
// its way of leaving (by `index`).
struct Peer {
  std::uint16_t port;
  int index;
  int calls;
  std::atomic<int>& stored;
  std::atomic<int>& failures;

  void Fail() { ++failures; }

  void Run() {
    auto client = TestClient::Connect("127.0.0.1", port);
    if (!client) return Fail();
    const int leaving = index % 5;
    int done = 0;
    while (done < calls) {
      const int batch = std::min(calls - done, 1 + (index + done) % 16);
      for (int k = 0; k < batch; ++k) {
        const int n = done + k;
        Error e;
        switch ((index + n) % 8) {
          case 0:
          case 1:
          case 2:
            e = client->AddRequest("ChatServer.GetHistory", n, shared::GetHistoryArgs{});
            break;
          case 3:  // a method that does not exist; its argument is dropped
            e = client->AddRequest("ChatServer.Ping", n, shared::SendMessageArgs{"x", "y"});
            break;
          case 4:  // an ill-formed name
            e = client->AddRequest("ChatServer", n, shared::GetHistoryArgs{});
            break;
          case 5:  // an argument that does not fit
            e = client->AddRequest("ChatServer.SendMessage", n, std::string("not a record"));
            break;
          case 6:
            if (n % 50 == 6) {
              e = client->AddRequest(
                  "ChatServer.SendMessage", n,
                  shared::SendMessageArgs{"p" + std::to_string(index), std::to_string(n)});
              ++stored;
              break;
            }
            [[fallthrough]];
          default:
            e = client->AddRequest("ChatServer.GetHistory", n, shared::GetHistoryArgs{});
            break;
        }
        if (e || !client->SendPending()) return Fail();
      }
      done += batch;
      const bool last = done == calls;
      if (last && leaving == 1) return;                  // leaves with replies unread
      if (last && leaving == 2) return client->Reset();  // resets with replies unread
      for (int k = 0; k < batch; ++k) {
        Response header;
        shared::SendMessageReply reply;  // takes a GetHistoryReply's History too
        if (client->ReadResponse(header, reply)) return Fail();
      }
    }
    if (leaving == 3) {
      // A header that cannot be read ends the connection without an answer.
      if (!client->SendBytes(std::string("\x02\x00\x00", 3)) || !client->ServerClosed()) Fail();
    } else if (leaving == 4) {
      client->ShutdownWrite();
      if (!client->ServerClosed()) Fail();
    }
  }
};

TEST(LongRunTest, ManyConnectionsLeaveNothingBehind) {
  const int total_calls = CallsWanted();
  ChatServer chat;
  callserver::ServiceTable table;
  ASSERT_FALSE(table.AddService(chat));

  OpenListener listener = OpenTcpListener(ChooseListenerKind(), 0);
  ASSERT_FALSE(listener.error) << listener.error.text();
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::uint16_t port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto calls = std::make_unique<asio::thread_pool>(2);
  auto loops = std::make_unique<callserver::ConnectionLoops>(table, *calls, 2);
  std::atomic<bool> stop{false};
  std::thread accepting([&] { AcceptLoop(listener.fd, listener.local_address, *loops, &stop); });

  std::atomic<int> stored{0};
  std::atomic<int> failures{0};
  std::atomic<int> next_peer{0};
  std::atomic<int> calls_made{0};
  std::size_t descriptors_idle = 0;
  auto run_peers = [&](int until_calls) {
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        for (;;) {
          const int index = next_peer++;
          const int calls_here = 1 + index % 97;
          if (calls_made.fetch_add(calls_here) >= until_calls) return;
          Peer{port, index, calls_here, stored, failures}.Run();
        }
      });
    }
    for (auto& t : clients) t.join();
  };
  auto await_idle = [&] {
    // Every server-side connection has closed once the descriptors are back.
    e2e::PollUntil(
        std::chrono::steady_clock::now() + 60s,
        [&] { return OpenDescriptorsOfThisProcess() <= descriptors_idle; }, 50ms);
    EXPECT_EQ(OpenDescriptorsOfThisProcess(), descriptors_idle);
  };

  std::size_t heap_before = 0;
  std::size_t heap_after = 0;
  int stored_before = 0;
  {
    QuietStdout quiet;
    descriptors_idle = OpenDescriptorsOfThisProcess();
    // A first tenth brings every cache and pool to its working size.
    run_peers(total_calls / 10);
    await_idle();
    heap_before = HeapInUse();
    stored_before = stored.load();
    run_peers(total_calls);
    await_idle();
    heap_after = HeapInUse();
  }
  EXPECT_EQ(failures.load(), 0);

  shared::GetHistoryReply history;
  ASSERT_FALSE(chat.GetHistory({}, history));
  EXPECT_EQ(history.History.size(), static_cast<std::size_t>(stored.load()));
  // What the heap may have gained: the messages stored meanwhile, in storage
  // that doubles, and some slack for caches that grow by steps.
  const std::size_t messages = static_cast<std::size_t>(stored.load() - stored_before);
  const std::size_t allowed = 4 * messages * sizeof(shared::Message) + 1024 * 1024;
  EXPECT_LE(heap_after, heap_before + allowed) << "the heap grew by " << (heap_after - heap_before)
                                               << " bytes over " << total_calls << " calls";
  std::printf("%d calls on %d connections; heap in use %zu -> %zu bytes\n", calls_made.load(),
              next_peer.load(), heap_before, heap_after);

  // Tear everything down, so that whatever is still allocated is a leak.
  stop = true;
  ::shutdown(listener.fd, SHUT_RDWR);
  accepting.join();
  ::close(listener.fd);
  calls->join();
  loops.reset();
  calls.reset();
}

}  // namespace
}  // namespace velmorin::server
