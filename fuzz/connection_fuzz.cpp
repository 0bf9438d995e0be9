// Arbitrary client bytes into a whole connection: a real ServerConnection
// serving a real ChatServer (a fresh one per input), over one end of a
// socket pair whose other end this target writes and reads at once.
//
// Checked for every input, beyond what the sanitizers catch:
// - the connection ends within kPatience after the input has ended;
// - everything the server wrote is a sequence of whole responses (a Response
//   header, then the reply record its method names, or EmptyBody when Error
//   is set) that a fresh client's decoder reads without error;
// - every Error text is a dispatch text ("rpc: ...") or a text the decoder is
//   known to give;
// - every SendMessage reply has Success and a History that is a prefix of the
//   final history, one longer than any earlier such reply's; every GetHistory
//   reply is a prefix too; and the final history holds exactly one message per
//   SendMessage reply, so that no call was lost or doubled.
//
// The console lines of SendMessage go to /dev/null.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "callserver/console.h"
#include "callserver/event_loop.h"
#include "callserver/service_declaration.h"
#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/type_registry.h"
#include "fuzz/fuzz_script.h"
#include "protocol/call_headers.h"
#include "server/server.h"
#include "shared/chat_records.h"

namespace {

using namespace velmorin;

constexpr auto kPatience = std::chrono::seconds(20);

[[noreturn]] void Finding(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "connection_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

// The connection loops and the call pool, as the server has them (on the
// back end the kernel offers); they live for the whole run and serve every
// input's connection. Each ended connection fulfils the promise of its input.
struct Harness {
  asio::thread_pool calls{2};
  std::mutex mu;
  std::promise<void>* ended = nullptr;  // under mu
  callserver::ConnectionLoops loops{callserver::ServiceTable::Process(), calls, 2,
                                    callserver::ProbeIoBackend(), [this] {
                                      std::lock_guard<std::mutex> hold(mu);
                                      if (ended != nullptr) ended->set_value();
                                      ended = nullptr;
                                    }};
};

Harness& TheHarness() {
  static Harness* harness = new Harness;  // never destroyed: threads run to the end
  return *harness;
}

// Writes `input` to `fd` and reads what comes back at the same time, so that
// neither side waits for the other; ends the sending direction once all is
// written and returns when the server has closed its end.
std::string Exchange(int fd, const std::uint8_t* input, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string received;
  std::size_t written = 0;
  bool write_open = true;
  if (size == 0) {
    ::shutdown(fd, SHUT_WR);
    write_open = false;
  }
  for (;;) {
    pollfd pfd{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (std::chrono::steady_clock::now() > deadline) Finding("the connection did not end");
    if (ready <= 0) continue;
    if (write_open && (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::send(fd, input + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<std::size_t>(n);
      // The server may close while input is left (a header it cannot read).
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = size;
      if (written == size) {
        ::shutdown(fd, SHUT_WR);
        write_open = false;
      }
    }
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        received.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return received;
      }
    }
  }
}

bool IsPrefixOf(const shared::MessageList& part, const shared::MessageList& whole) {
  if (part.size() > whole.size()) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (!(part[i] == whole[i])) return false;
  }
  return true;
}

void CheckResponses(std::string_view bytes, const shared::MessageList& final_history) {
  codec::TypeRegistry registry;  // a client's own numbering
  codec::MemorySource source(
      codec::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  codec::StreamDecoder decoder(source, registry);
  std::set<std::size_t> send_lengths;
  while (source.remaining() > 0) {
    protocol::Response header;
    if (Error e = decoder.ReadValue(header))
      Finding("unreadable response header", std::string(e.text()));
    Error body_error;
    if (!header.Error.empty()) {
      if (!header.Error.starts_with("rpc: ") && !codec::texts::IsDecoderText(header.Error)) {
        Finding("unknown error text", header.Error);
      }
      protocol::EmptyBody body;
      body_error = decoder.ReadValue(body);
    } else if (header.ServiceMethod == "ChatServer.SendMessage") {
      shared::SendMessageReply body;
      body_error = decoder.ReadValue(body);
      if (!body_error) {
        if (!body.Success || body.History.empty())
          Finding("SendMessage reply without Success or History");
        if (!IsPrefixOf(body.History, final_history))
          Finding("SendMessage reply is not a prefix of the history");
        if (!send_lengths.insert(body.History.size()).second)
          Finding("two SendMessage replies of one length");
      }
    } else if (header.ServiceMethod == "ChatServer.GetHistory") {
      shared::GetHistoryReply body;
      body_error = decoder.ReadValue(body);
      if (!body_error && !IsPrefixOf(body.History, final_history)) {
        Finding("GetHistory reply is not a prefix of the history");
      }
    } else {
      Finding("success response for a method that does not exist", header.ServiceMethod);
    }
    if (body_error) Finding("unreadable reply body", std::string(body_error.text()));
  }
  if (send_lengths.size() != final_history.size()) {
    Finding("the history does not hold one message per SendMessage reply");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // SendMessage prints a console line per message; none of them matters here.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  callserver::IgnoreBrokenPipeSignal();
  TheHarness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& harness = TheHarness();
  server::ChatServer chat;
  callserver::ServiceTable table;
  if (table.AddService(chat)) Finding("cannot register ChatServer");

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Finding("socketpair failed");

  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  {
    std::lock_guard<std::mutex> hold(harness.mu);
    harness.ended = &ended;
  }
  harness.loops.Adopt(fds[0], &table);
  const std::string received = Exchange(fds[1], data, size);
  if (end.wait_for(kPatience) != std::future_status::ready) Finding("Run did not return");
  ::close(fds[1]);

  shared::GetHistoryReply final_history;
  (void)chat.GetHistory({}, final_history);
  CheckResponses(received, final_history.History);
  return 0;
}
