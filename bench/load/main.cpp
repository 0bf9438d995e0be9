// velmorin-bench: a load tool for the chat server (and, for comparison, for a
// Redis server doing the equivalent work).
//
//   velmorin-bench -c 64 -d 10                      GetHistory from 64 connections for 10 s
//   velmorin-bench -c 8 -n 20000 --mix send         20,000 SendMessage calls from 8 connections
//   velmorin-bench -c 10000 --rate 1 --threads 4 -d 10
//                                                   10,000 connections, one GetHistory a second
//                                                   each
//   velmorin-bench --fill 1000 --fill-size 64 -c 16 -d 5
//                                                   pre-load 1,000 messages, then GetHistory
//   velmorin-bench --idle -c 5000 --server-pid PID  memory per idle connection
//   velmorin-bench --protocol redis --port 6379 ... the same work on Redis
//
// While it runs it prints a progress line on standard error; at the end a
// report (calls/s, reply bytes/s, latency percentiles), or with --json one
// JSON object on standard output. With --server-pid it also reads the
// server's resident memory and CPU time from /proc.
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "bench/load/load_runner.h"
#include "command_line/parse_command_line.h"
#include "server/process_setup.h"
#include "velmorin_version.h"

namespace velmorin::bench {
namespace {

struct ServerSample {
  long rss_kib = -1;
  double cpu_seconds = -1;
  long long context_switches = -1;  // of all its threads, voluntary or not
};

// The context switches of every thread of process `pid` so far (threads that
// have ended are not counted; the server's threads live as long as it does).
long long ContextSwitches(int pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return ec ? -1 : total;
}

ServerSample SampleServer(int pid) {
  ServerSample s;
  if (pid <= 0) return s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoul(f);
      if (i == 15) stime = std::stoul(f);
    }
    s.cpu_seconds =
        static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  s.context_switches = ContextSwitches(pid);
  return s;
}

// CPU time this process has used so far (user and system), in seconds. The
// load tool is the client of a benchmark: its CPU per call, set against the
// server's, shows whether the tool or the server set the pace.
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Prints a progress line every second until stopped.
class Progress {
 public:
  Progress(const LiveCounters& live, bool enabled, std::string what)
      : live_(live), enabled_(enabled), what_(std::move(what)) {
    if (enabled_) thread_ = std::thread([this] { Loop(); });
  }
  ~Progress() {
    {
      std::lock_guard hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    const bool tty = ::isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t last_calls = 0, last_bytes = 0;
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::uint64_t calls = live_.calls.load(), bytes = live_.reply_bytes.load();
      std::fprintf(
          stderr, "%s[%5.1fs] %s: %llu calls, %.0f calls/s, %.1f MB/s replies, %llu errors%s",
          tty ? "\r" : "", t, what_.c_str(), static_cast<unsigned long long>(calls),
          static_cast<double>(calls - last_calls), static_cast<double>(bytes - last_bytes) / 1e6,
          static_cast<unsigned long long>(live_.errors.load()), tty ? "   " : "\n");
      last_calls = calls;
      last_bytes = bytes;
    }
    if (tty) std::fprintf(stderr, "\n");
  }

  const LiveCounters& live_;
  bool enabled_;
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

double ParseMix(const std::string& mix) {
  if (mix == "get") return 0;
  if (mix == "send") return 1;
  // "get=W,send=W"
  double get = 0, send = 0;
  std::istringstream in(mix);
  std::string part;
  while (std::getline(in, part, ',')) {
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos)
      throw CLI::ValidationError("--mix", "expected get, send or get=W,send=W");
    const double w = std::stod(part.substr(eq + 1));
    if (part.substr(0, eq) == "get") {
      get = w;
    } else if (part.substr(0, eq) == "send") {
      send = w;
    } else {
      throw CLI::ValidationError("--mix", "unknown call " + part.substr(0, eq));
    }
  }
  if (get + send <= 0) throw CLI::ValidationError("--mix", "weights add up to nothing");
  return send / (get + send);
}

void PrintJsonNumber(std::ostream& out, const char* name, double v, bool last = false) {
  out << "\"" << name << "\": " << v << (last ? "" : ", ");
}

}  // namespace
}  // namespace velmorin::bench

int main(int argc, char** argv) {
  using namespace velmorin::bench;
  CLI::App app{"Load tool for the Velmorin chat server (and Redis, for comparison)"};
  std::string protocol = "velmorin", host = "127.0.0.1", mix = "get";
  int port = 0, connections = 1, pipeline = 1, threads = 1, server_pid = 0;
  int fill_connections = 4, fill_pipeline = 2;
  double duration = 0, rate = 0;
  std::uint64_t calls = 0, fill = 0;
  std::size_t text_size = 64, fill_size = 0;
  std::string sender = "bench";
  bool idle = false, json = false, quiet = false, reset = false;
  app.add_option("--protocol", protocol, "velmorin or redis")
      ->check(CLI::IsMember({"velmorin", "redis"}));
  app.add_option("--host", host, "server address");
  app.add_option("--port", port, "server port (8080; 6379 for redis)");
  app.add_option("-c,--connections", connections, "connections")->check(CLI::Range(1, 1000000));
  app.add_option("-d,--duration", duration, "seconds to run (default 5 unless -n)");
  app.add_option("-n,--calls", calls, "number of calls, over all connections");
  app.add_option("--mix", mix, "get, send, or weights such as get=3,send=1");
  app.add_option("--text-size", text_size, "bytes of text in each SendMessage");
  app.add_option("--sender", sender, "sender name in each SendMessage");
  app.add_option("-p,--pipeline", pipeline, "calls in flight per connection")
      ->check(CLI::Range(1, 100000));
  app.add_option("--threads", threads, "client threads")->check(CLI::Range(1, 64));
  app.add_option("--rate", rate,
                 "calls per second per connection, start times spread evenly (default: each "
                 "connection calls again as soon as it is answered)")
      ->check([](const std::string& value) -> std::string {
        // CLI11's own check names the largest double in full, 300 digits.
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0' || !(number > 0)) {
          return "expected a number above 0, not \"" + value + "\"";
        }
        return {};
      });
  app.add_option("--fill", fill, "pre-load a history of so many messages first");
  app.add_option("--fill-size", fill_size,
                 "text bytes of each pre-loaded message (default --text-size)");
  app.add_option("--fill-connections", fill_connections, "connections used to fill")
      ->check(CLI::Range(1, 1024));
  app.add_option("--fill-pipeline", fill_pipeline, "calls in flight per fill connection")
      ->check(CLI::Range(1, 1024));
  app.add_flag("--idle", idle,
               "each connection makes one GetHistory, then they are held open while the server's "
               "memory is read");
  app.add_option("--server-pid", server_pid,
                 "the server's process id: read its memory and CPU time");
  app.add_flag("--reset", reset, "redis: delete the list first");
  app.add_flag("--json", json, "print the report as one JSON object");
  app.add_flag("-q,--quiet", quiet, "no progress line");
  app.set_version_flag("--version", std::string("velmorin-bench ") + velmorin::kVersion,
                       "print the version and exit");
  const auto refused =
      velmorin::command_line::ParseCommandLine(app, argc, argv, [](const CLI::ParseError& e) {
        std::cerr << "velmorin-bench: " << e.what() << " (see --help)" << std::endl;
      });
  if (refused) return *refused;

  RunOptions base;
  base.protocol = protocol == "redis" ? Protocol::kRedis : Protocol::kVelmorin;
  base.host = host;
  base.port = static_cast<std::uint16_t>(
      port != 0 ? port : (base.protocol == Protocol::kRedis ? 6379 : 8080));
  base.threads = threads;
  base.workload.sender = sender;
  base.workload.text_size = text_size;
  double send_share = 0;
  try {
    send_share = ParseMix(mix);
  } catch (const CLI::Error& e) {
    return app.exit(e);
  }
  velmorin::server::RaiseOpenFileLimit();

  if (reset && base.protocol == Protocol::kRedis) {
    std::string why;
    if (!ResetRedisKey(base.host, base.port, base.workload.redis_key, &why)) {
      std::cerr << "velmorin-bench: " << why << "\n";
      return 1;
    }
  }

  const ServerSample at_start = SampleServer(server_pid);
  std::ostringstream fill_json;
  if (fill > 0) {
    RunOptions f = base;
    f.fill = true;
    f.connections = fill_connections;
    f.pipeline = fill_pipeline;
    f.workload.text_size = fill_size != 0 ? fill_size : text_size;
    f.workload.fill_batch = 100;
    const bool batched = base.protocol == Protocol::kRedis;
    f.calls = batched ? (fill + f.workload.fill_batch - 1) / f.workload.fill_batch : fill;
    if (batched && fill % f.workload.fill_batch != 0) {
      // Whole batches only: round the fill down to keep the count exact.
      f.calls = fill / f.workload.fill_batch;
      fill = f.calls * f.workload.fill_batch;
    }
    f.drain = std::chrono::seconds(600);
    LiveCounters live;
    RunResult r;
    {
      Progress progress(live, !quiet, "fill");
      r = RunLoad(f, live);
    }
    if (!r.failure.empty() || r.errors > 0) {
      std::cerr << "velmorin-bench: fill failed: "
                << (r.failure.empty() ? "errors in replies" : r.failure) << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ServerSample after = SampleServer(server_pid);
    fill_json << "\"fill\": {\"messages\": " << fill << ", \"text_size\": " << f.workload.text_size
              << ", \"seconds\": " << r.seconds << ", \"history\": " << r.last_history
              << ", \"server_rss_before_kib\": " << at_start.rss_kib
              << ", \"server_rss_after_kib\": " << after.rss_kib << "}, ";
    if (!json) {
      std::printf("fill: %llu messages of %zu bytes in %.2f s (history now %llu)\n",
                  static_cast<unsigned long long>(fill), f.workload.text_size, r.seconds,
                  static_cast<unsigned long long>(r.last_history));
    }
  }

  RunOptions run = base;
  run.connections = connections;
  run.pipeline = pipeline;
  run.send_share = send_share;
  run.rate = rate;
  ServerSample before = SampleServer(server_pid);
  ServerSample while_open;
  if (idle) {
    run.calls_per_connection = 1;
    run.pipeline = 1;
    run.send_share = 0;
    run.before_close = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      while_open = SampleServer(server_pid);
    };
  } else if (calls > 0) {
    run.calls = calls;
    run.drain = std::chrono::seconds(600);
  } else {
    run.duration = std::chrono::duration<double>(duration > 0 ? duration : 5.0);
  }
  LiveCounters live;
  RunResult r;
  double own_cpu = 0;
  {
    Progress progress(live, !quiet, idle ? "idle" : "run");
    const double own_before = OwnCpuSeconds();
    r = RunLoad(run, live);
    own_cpu = OwnCpuSeconds() - own_before;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ServerSample after = SampleServer(server_pid);
  if (!r.failure.empty()) {
    std::cerr << "velmorin-bench: " << r.failure << " (" << r.connected << " connections opened)\n";
    return 1;
  }

  const double secs = r.seconds > 0 ? r.seconds : 1e-9;
  const auto us = [&](double q) { return static_cast<double>(r.latency.Quantile(q)) / 1000.0; };
  const double max_us = static_cast<double>(r.latency.max()) / 1000.0;
  const double cpu = (before.cpu_seconds >= 0 && after.cpu_seconds >= 0)
                         ? after.cpu_seconds - before.cpu_seconds
                         : -1;
  const double own_per_call = r.calls > 0 ? own_cpu * 1e6 / static_cast<double>(r.calls) : -1;
  const double switches_per_call =
      (r.calls > 0 && before.context_switches >= 0 && after.context_switches >= 0)
          ? static_cast<double>(after.context_switches - before.context_switches) /
                static_cast<double>(r.calls)
          : -1;
  double per_connection = -1;
  if (idle && while_open.rss_kib >= 0 && before.rss_kib >= 0) {
    per_connection =
        static_cast<double>(while_open.rss_kib - before.rss_kib) * 1024.0 / connections;
  }
  if (json) {
    std::ostringstream out;
    out.precision(12);
    out << "{\"protocol\": \"" << protocol << "\", \"connections\": " << connections
        << ", \"pipeline\": " << run.pipeline << ", \"rate\": " << rate << ", \"mix\": \""
        << (idle ? "idle" : mix) << "\", \"text_size\": " << text_size << ", " << fill_json.str();
    PrintJsonNumber(out, "calls", static_cast<double>(r.calls));
    PrintJsonNumber(out, "errors", static_cast<double>(r.errors));
    PrintJsonNumber(out, "seconds", r.seconds);
    PrintJsonNumber(out, "calls_per_s", static_cast<double>(r.calls) / secs);
    PrintJsonNumber(out, "reply_bytes", static_cast<double>(r.reply_bytes));
    PrintJsonNumber(out, "reply_bytes_per_s", static_cast<double>(r.reply_bytes) / secs);
    PrintJsonNumber(out, "history", static_cast<double>(r.last_history));
    out << "\"latency_us\": {";
    PrintJsonNumber(out, "p50", us(0.5));
    PrintJsonNumber(out, "p99", us(0.99));
    PrintJsonNumber(out, "p999", us(0.999));
    PrintJsonNumber(out, "max", max_us, true);
    out << "}, \"server\": {";
    PrintJsonNumber(out, "cpu_seconds", cpu);
    PrintJsonNumber(out, "rss_start_kib", static_cast<double>(at_start.rss_kib));
    PrintJsonNumber(out, "rss_before_kib", static_cast<double>(before.rss_kib));
    PrintJsonNumber(out, "rss_open_kib", static_cast<double>(while_open.rss_kib));
    PrintJsonNumber(out, "rss_after_kib", static_cast<double>(after.rss_kib));
    PrintJsonNumber(out, "rss_per_idle_connection_bytes", per_connection);
    PrintJsonNumber(out, "context_switches_per_call", switches_per_call, true);
    out << "}, \"client\": {";
    PrintJsonNumber(out, "cpu_seconds", own_cpu);
    PrintJsonNumber(out, "cpu_us_per_call", own_per_call, true);
    out << "}}\n";
    std::cout << out.str();
  } else {
    std::printf("%s: %d connections, pipeline %d, mix %s, text %zu bytes\n", protocol.c_str(),
                connections, run.pipeline, idle ? "idle" : mix.c_str(), text_size);
    std::printf("calls      %llu in %.2f s, %llu errors, history %llu\n",
                static_cast<unsigned long long>(r.calls), r.seconds,
                static_cast<unsigned long long>(r.errors),
                static_cast<unsigned long long>(r.last_history));
    std::printf("calls/s    %.0f\n", static_cast<double>(r.calls) / secs);
    std::printf("replies    %.1f MB/s (%.1f MB)\n", static_cast<double>(r.reply_bytes) / secs / 1e6,
                static_cast<double>(r.reply_bytes) / 1e6);
    std::printf("latency    p50 %.1f us, p99 %.1f us, p999 %.1f us, max %.1f us\n", us(0.5),
                us(0.99), us(0.999), max_us);
    std::printf("client     cpu %.2f s, %.1f us per call\n", own_cpu, own_per_call);
    if (server_pid > 0) {
      std::printf(
          "server     cpu %.2f s, rss %ld KiB before, %ld KiB after, %.2f context switches "
          "per call\n",
          cpu, before.rss_kib, after.rss_kib, switches_per_call);
      if (idle) std::printf("idle       %.0f bytes per connection\n", per_connection);
    }
  }
  return r.errors > 0 ? 2 : 0;
}
