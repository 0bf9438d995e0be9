// velmorin-relay: the chat server's history into a Redis stream, for the
// gateways that read it there instead of asking the chat server.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <thread>

#include <CLI/CLI.hpp>

#include "client/server_address.h"
#include "command_line/parse_command_line.h"
#include "relay/history_relay.h"
#include "relay/redis_address.h"
#include "relay/redis_history_stream.h"
#include "velmorin_version.h"

namespace {

// One line to standard error in one write.
void LogLine(std::string_view line) {
  // The newline joins the text first, so that one write normally carries the whole line. The loop
  // finishes a partial write; an error drops the rest of the line, since there is nowhere left to
  // report it.
  std::string text(line);
  text.push_back('\n');
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "velmorin-relay: follows the chat server's history and appends each message once to a "
      "Redis stream (entry E-(I+1): epoch E, one lifetime of the server's history, and the "
      "message's index I), with the fields Sender and Content; each epoch opens with an entry "
      "E-0 holding only the field Epoch. Any number of relays may run at once against one "
      "stream. Progress and failures are told on standard error, one line each."};
  // CLI11 keeps references to these strings: an option that is not given leaves its default in
  // place, and capture_default_str shows the value held at that moment in the help.
  std::string server(velmorin::client::kDefaultServer);
  std::string redis(velmorin::relay::kDefaultRedis);
  std::string key(velmorin::relay::kDefaultStreamKey);
  app.add_option("--server", server, "The chat server, HOST:PORT")->capture_default_str();
  app.add_option("--redis", redis, "The Redis primary, HOST:PORT")->capture_default_str();
  app.add_option("--key", key, "The stream's key in Redis")->capture_default_str();
  app.set_version_flag("--version", std::string("velmorin-relay ") + velmorin::kVersion,
                       "Print the version and exit");
  if (const auto status =
          velmorin::command_line::ParseCommandLine(app, argc, argv, [](const CLI::ParseError& e) {
            LogLine(std::string("velmorin-relay: ") + e.what() + " (see --help)");
          })) {
    return *status;
  }

  auto server_address = velmorin::client::ParseServerAddress(server);
  if (!server_address) {
    LogLine("velmorin-relay: --server: " + server_address.error().text());
    return 2;
  }
  auto redis_address = velmorin::relay::ParseRedisAddress(redis);
  if (!redis_address) {
    LogLine("velmorin-relay: --redis: " + redis_address.error().text());
    return 2;
  }
  // An empty key can still arrive as an explicit empty argument. Like a bad address, it ends the
  // program with status 2 before any thread or connection exists.
  if (key.empty()) {
    LogLine("velmorin-relay: --key: the stream's key must not be empty");
    return 2;
  }

  // SIGINT and SIGTERM are taken by a thread of their own, which stops the
  // relay; every other thread has them blocked.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask of the one that creates it, so this must come before any thread
  // starts. A thread with these signals unblocked could take one by its default action and end the
  // process before Stop is called.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  velmorin::relay::RelayOptions options;
  options.server = server_address.value();
  options.redis = redis_address.value();
  options.key = key;
  velmorin::relay::HistoryRelay relay(options, LogLine);
  // The thread refers to relay and stop_signals on this stack frame, which the join below keeps
  // alive long enough.
  std::thread stopper([&] {
    int signal = 0;
    // One signal is taken. A second SIGINT or SIGTERM stays pending, so it does not cut short the
    // pass that Run is finishing.
    sigwait(&stop_signals, &signal);
    relay.Stop();
  });
  relay.Run();
  // Run returns only after Stop, which only this thread calls, so the join is short. Without it,
  // destroying a joinable std::thread would terminate the program.
  stopper.join();
  return 0;
}
