// Cost of the chat service's in-process path: finding a method by request
// name, and SendMessage/GetHistory against histories of growing length (a
// reply's history is a snapshot that shares storage, so the cost should not
// grow with the history).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "callserver/service_declaration.h"
#include "callserver/service_table.h"
#include "server/server.h"

namespace velmorin {
namespace {

// Points standard output at /dev/null for the life of the object, so the
// received-message lines cost a real write without flooding the report.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void FillHistory(server::ChatServer& chat, std::int64_t n) {
  QuietStdout quiet;
  for (std::int64_t i = 0; i < n; ++i) {
    shared::SendMessageReply reply;
    chat.SendMessage({"sender", "message number " + std::to_string(i)}, reply);
  }
}

void BM_FindMethod(benchmark::State& state) {
  callserver::ServiceTable table;
  server::ChatServer chat;
  table.AddService(chat);
  for (auto _ : state) {
    callserver::MethodLookup found = table.FindMethod("ChatServer.SendMessage");
    benchmark::DoNotOptimize(found.method);
  }
}
BENCHMARK(BM_FindMethod)->ThreadRange(1, 2);

void BM_FindMethodFailing(benchmark::State& state) {
  callserver::ServiceTable table;
  server::ChatServer chat;
  table.AddService(chat);
  for (auto _ : state) {
    callserver::MethodLookup found = table.FindMethod("ChatServer.NoSuchMethod");
    benchmark::DoNotOptimize(found.error);
  }
}
BENCHMARK(BM_FindMethodFailing);

void BM_GetHistory(benchmark::State& state) {
  static server::ChatServer* chat = nullptr;
  if (state.thread_index() == 0) {
    chat = new server::ChatServer;
    FillHistory(*chat, state.range(0));
  }
  for (auto _ : state) {
    shared::GetHistoryReply reply;
    chat->GetHistory({}, reply);
    benchmark::DoNotOptimize(reply.History.size());
  }
  // The object is left for the process's end: threads may still be leaving
  // the loop above.
}
BENCHMARK(BM_GetHistory)->Arg(0)->Arg(1000)->Arg(100000)->ThreadRange(1, 2);

void BM_SendMessage(benchmark::State& state) {
  server::ChatServer chat;
  FillHistory(chat, state.range(0));
  QuietStdout quiet;
  for (auto _ : state) {
    shared::SendMessageReply reply;
    chat.SendMessage({"sender", "a message of ordinary length, say forty"}, reply);
    benchmark::DoNotOptimize(reply.History.size());
  }
}
BENCHMARK(BM_SendMessage)->Arg(0)->Arg(100000);

}  // namespace
}  // namespace velmorin

BENCHMARK_MAIN();
