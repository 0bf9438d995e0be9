// A small blocking client for tests: connects over TCP, writes requests with
// its own StreamEncoder and reads responses with its own StreamDecoder, or
// sends and receives raw bytes for byte-exact checks.
//
// Header-only on purpose: tests/support holds no .cpp file, so it is shared
// by the test programs without becoming one.
//
// Every receive gives up after kReceiveTimeoutSeconds so that a server that never
// answers fails the test instead of hanging it. One client per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "callserver/receive_buffer.h"
#include "codec/byte_io.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "codec/type_registry.h"
#include "protocol/call_headers.h"

namespace velmorin::testing {

class TestClient {
 public:
  static constexpr int kReceiveTimeoutSeconds = 60;

  // Connects to `host` (IPv4 or IPv6 literal) and `port`; null on failure,
  // with the reason in `error`.
  static std::unique_ptr<TestClient> Connect(const std::string& host, std::uint16_t port,
                                             std::string* error = nullptr) {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
      a6->sin6_family = family = AF_INET6;
      a6->sin6_port = htons(port);
      if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1)
        return Fail(error, "bad address");
      length = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return Fail(error, "bad address");
      length = sizeof *a4;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(error, "socket: " + std::system_category().message(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      const int e = errno;
      ::close(fd);
      return Fail(error, "connect: " + std::system_category().message(e));
    }
    return std::make_unique<TestClient>(fd);
  }

  explicit TestClient(int fd) : fd_(fd) {
    timeval timeout{kReceiveTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  int fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the sending direction; the server sees the end of its input.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // ---- raw bytes ----------------------------------------------------------

  bool SendBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exactly `count` bytes, or fewer when the stream ends, fails or times out.
  std::string ReceiveBytes(std::size_t count) {
    std::string out = TakeBuffered(count);
    while (out.size() < count) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Everything until the server closes the connection (or a timeout).
  std::string ReceiveUntilClosed() {
    std::string out = TakeBuffered(SIZE_MAX);
    for (;;) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True when the server has closed the connection (end of stream or reset)
  // and sent nothing more.
  bool ServerClosed() {
    char byte;
    for (;;) {
      const ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      return false;
    }
  }

  // ---- values ---------------------------------------------------------------

  // Encodes a request (header and argument) into the outgoing bytes.
  template <class Args>
  Error AddRequest(std::string_view method, std::uint64_t seq, const Args& args) {
    protocol::Request header{std::string(method), seq};
    if (Error e = encoder_.WriteValue(header)) return e;
    return encoder_.WriteValue(args);
  }
  // Encodes a header alone.
  Error AddHeader(std::string_view method, std::uint64_t seq) {
    protocol::Request header{std::string(method), seq};
    return encoder_.WriteValue(header);
  }
  // Sends the encoded bytes collected so far, in one go.
  bool SendPending() {
    const bool ok = SendBytes(outgoing_.data);
    outgoing_.data.clear();
    return ok;
  }
  template <class Args>
  bool SendRequest(std::string_view method, std::uint64_t seq, const Args& args) {
    return !AddRequest(method, seq, args) && SendPending();
  }

  // Reads the next value of the server's stream.
  template <class T>
  Error Read(T& target) {
    for (;;) {
      incoming_.Compact();
      Error result = decoder_.ReadValue(target);
      if (!decoder_.NeedsInput()) return result;
      do {
        std::uint8_t room[64 * 1024];
        const ssize_t n = ::recv(fd_, room, sizeof room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
          incoming_.MarkEnd();
          break;
        }
        if (n < 0) {
          incoming_.MarkFailed(std::system_category().message(errno));
          break;
        }
        incoming_.Append(codec::Bytes(room, static_cast<std::size_t>(n)));
      } while (incoming_.Missing() > 0);
    }
  }

  // Reads a response header and its body: `body` on success, EmptyBody on an
  // error response (the body is then left untouched).
  template <class Body>
  Error ReadResponse(protocol::Response& header, Body& body) {
    header = {};
    if (Error e = Read(header)) return e;
    if (!header.Error.empty()) {
      protocol::EmptyBody empty;
      return Read(empty);
    }
    return Read(body);
  }

 private:
  static std::unique_ptr<TestClient> Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  }

  // Raw reads first drain what the value reader has buffered.
  std::string TakeBuffered(std::size_t count) {
    std::string out;
    while (out.size() < count && incoming_.buffered() > 0) {
      codec::SourceRead r = incoming_.Take(1);
      out.push_back(static_cast<char>(r.bytes[0]));
    }
    return out;
  }

  int fd_ = -1;
  // A numbering of its own, as a separate client process would have: its
  // Request header is 64, then its argument records in first-use order.
  codec::TypeRegistry registry_;
  codec::StringSink outgoing_;
  codec::StreamEncoder encoder_{outgoing_, registry_};
  callserver::ReceiveBuffer incoming_;
  codec::StreamDecoder decoder_{incoming_, registry_};
};

}  // namespace velmorin::testing
