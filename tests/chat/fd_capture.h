// Test helpers that point standard output or standard error somewhere the
// test can read back, so the production path (a write to fd 1 or fd 2) is the
// one under test.
//
// - FileCapture: the descriptor goes to an in-memory file; Text() is
//   everything written, in order.
// - PacketCapture: the descriptor goes to one end of a SOCK_SEQPACKET socket
//   pair, which keeps the boundary of every write; Writes() is one string per
//   write call (for lines up to the socket's buffer size).
//
// Both restore the descriptor when destroyed. Keep test assertions outside
// the capture of standard output: a failing assertion prints there.
#pragma once

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmorin::test_support {

class Redirect {
 public:
  Redirect(int fd, int target) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = ::dup(fd);
    if (saved_ < 0 || ::dup2(target, fd) < 0) throw std::runtime_error("redirect failed");
  }
  ~Redirect() { Restore(); }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
};

class FileCapture {
 public:
  explicit FileCapture(int fd) : file_(::memfd_create("capture", 0)), redirect_(fd, file_) {}
  ~FileCapture() { ::close(file_); }
  FileCapture(const FileCapture&) = delete;
  FileCapture& operator=(const FileCapture&) = delete;

  // Stops capturing and returns everything written.
  std::string Text() {
    redirect_.Restore();
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int file_;
  Redirect redirect_;
};

class PacketCapture {
 public:
  explicit PacketCapture(int fd) : PacketCapture(fd, MakePair()) {}
  ~PacketCapture() {
    redirect_.Restore();
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // Stops capturing and returns one string per write call, in order.
  std::vector<std::string> Writes() {
    redirect_.Restore();
    ::shutdown(ends_[1], SHUT_WR);
    std::vector<std::string> out;
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(ends_[0], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  struct Pair {
    int ends[2];
  };
  static Pair MakePair() {
    Pair p{{-1, -1}};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p.ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    return p;
  }
  PacketCapture(int fd, Pair p) : ends_{p.ends[0], p.ends[1]}, redirect_(fd, p.ends[1]) {}

  int ends_[2];
  Redirect redirect_;
};

}  // namespace velmorin::test_support
