// The server program: builds the chat service, opens the listener on port
// 8080, announces itself and serves clients until it is ended from outside.
#include <string>

#include "callserver/console.h"
#include "callserver/service_declaration.h"
#include "server/accept_loop.h"
#include "server/listener.h"
#include "server/process_setup.h"
#include "server/server.h"

int main() {
  using namespace velmorin;
  server::KeepStandardDescriptorsOpen();
  callserver::IgnoreBrokenPipeSignal();
  server::RaiseOpenFileLimit();
  server::UseOneHeap();

  // Lives for the whole process; the service table refers to it.
  auto* chat = new server::ChatServer();
  (void)callserver::AddService(*chat);

  server::OpenListener listener =
      server::OpenTcpListener(server::ChooseListenerKind(), server::kServerPort);
  if (listener.error) {
    callserver::WriteStdoutLine("Error starting server: " + listener.error.text() + "\n");
    return 0;
  }
  const Error failed =
      server::ServeForever(std::move(listener), callserver::ServiceTable::Process(), [] {
        callserver::WriteStdoutLine("Velmorin server started on port 8080\n");
        callserver::WriteStdoutLine("Waiting for clients...\n");
      });
  // Not even one connection loop could be set up: the server cannot serve.
  callserver::WriteStdoutLine("Error setting up connection loops: " + failed.text() + "\n");
  return 1;
}
