// velmorin-web: the chat in the browser. One connection to the chat server,
// a JSON API and live event streams over HTTP, and the page that uses them.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <string>

#include <CLI/CLI.hpp>

#include "client/server_address.h"
#include "command_line/parse_command_line.h"
#include "velmorin_version.h"
#include "web/gateway_log.h"
#include "web/http_gateway.h"
#include "web/listen_address.h"
#include "web/redis_source_address.h"

namespace {

// Every viewer holds a connection: allow as many descriptors as the system
// lets this process have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Answers of a megabyte and more (a whole long history) are mapped on their
// own and given back when freed. By default the allocator raises this bound
// to the largest block freed so far, so that after one such answer the next
// ones would come from, and stay in, the heap.
void ReturnLargeAnswers() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velmorin-web: the chat in a web browser, with a JSON API and live events"};
  std::string listen = ":8081";
  std::string server(velmorin::client::kDefaultServer);
  app.add_option("--listen", listen,
                 "Address to serve HTTP on, [HOST]:PORT or PORT (no host: every address)")
      ->capture_default_str();
  app.add_option("--server", server, "The chat server, HOST:PORT")->capture_default_str();
  std::string source;
  app.add_option("--source", source,
                 "Where the history comes from: redis://HOST[:PORT][/KEY] reads the Redis "
                 "stream that velmorin-relay fills (key velmorin:history by default), posts "
                 "still going to --server; without it, the chat server is polled");
  unsigned keep_alive = 15;
  app.add_option("--keepalive", keep_alive,
                 "Seconds an idle event stream waits before it sends a keep-alive comment")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  app.set_version_flag("--version", std::string("velmorin-web ") + velmorin::kVersion,
                       "Print the version and exit");
  if (const auto status =
          velmorin::command_line::ParseCommandLine(app, argc, argv, [](const CLI::ParseError& e) {
            velmorin::web::LogLine(std::string(e.what()) + " (see --help)");
          })) {
    return *status;
  }

  velmorin::web::GatewayOptions options;
  std::string why;
  const auto listen_address = velmorin::web::ParseListenAddress(listen, &why);
  if (!listen_address) {
    velmorin::web::LogLine("invalid --listen \"" + listen + "\": " + why);
    return 2;
  }
  options.listen_host = listen_address->host;
  options.listen_port = listen_address->port;
  auto server_address = velmorin::client::ParseServerAddress(server);
  if (!server_address) {
    velmorin::web::LogLine(server_address.error().text());
    return 2;
  }
  options.server = server_address.value();
  if (!source.empty()) {
    auto redis_source = velmorin::web::ParseRedisSource(source);
    if (!redis_source) {
      velmorin::web::LogLine("--source: " + redis_source.error().text());
      return 2;
    }
    options.redis_source = redis_source.value();
  }
  options.keep_alive = std::chrono::seconds(keep_alive);

  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  ReturnLargeAnswers();
  return velmorin::web::RunGateway(options);
}
