/*
 * Spawns the client binary with three pipes as its standard streams and sees it to its end. The
 * constructor hands both output pipes to output_, whose collected text the waits and getters use,
 * while Write feeds the input pipe until CloseInput ends it. AwaitExit notes in reaped_ that the
 * child was collected, so that the destructor does not signal a pid that may by then belong to
 * another process. RunCli strings these steps together for one run.
 */
#include "tests/client/cli_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace velmorin::client_test {

CliProcess::CliProcess(const std::vector<std::string>& args) {
  // Writing to a child that has already ended must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (!e2e::MakePipe(in, &start_error_) || !e2e::MakePipe(out, &start_error_) ||
      !e2e::MakePipe(err, &start_error_)) {
    return;
  }
  std::vector<std::string> argv{VELMORIN_CLIENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child's ends are closed here right after the spawn; an out[1] or err[1] left open would
  // keep the readers from ever seeing end of file.
  const std::optional<pid_t> pid = e2e::Spawn(argv, in[0], out[1], err[1], &start_error_);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  if (pid) pid_ = *pid;
  output_.Read(out[0], e2e::ChildOutput::kStdout);
  output_.Read(err[0], e2e::ChildOutput::kStderr);
}

CliProcess::~CliProcess() {
  CloseInput();
  if (pid_ > 0 && !reaped_) e2e::KillAndReap(pid_);
}

void CliProcess::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (input_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A child that has ended gives EPIPE; the rest of the bytes is dropped without an error.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void CliProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool CliProcess::AwaitStdout(const std::string& text) {
  return output_.AwaitStdout(
      std::chrono::steady_clock::now() + kPatience,
      [&text](const std::string& out) { return out.find(text) != std::string::npos; });
}

std::string CliProcess::Stdout() { return output_.Text(e2e::ChildOutput::kStdout); }

std::string CliProcess::Stderr() { return output_.Text(e2e::ChildOutput::kStderr); }

std::optional<int> CliProcess::AwaitExit() {
  // A client that reads its input to the end would otherwise not finish before the deadline.
  CloseInput();
  if (!started() || reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::optional<int> status = e2e::AwaitEnd(pid_, deadline);
  if (!status) return std::nullopt;
  reaped_ = true;
  // The output is complete once both pipes have been read to their end.
  output_.AwaitDrained(deadline);
  return e2e::ExitStatus(status);
}

CliRun RunCli(const std::vector<std::string>& args, const std::string& input) {
  CliProcess process(args);
  CliRun run;
  if (!process.started()) {
    run.err = process.start_error();
    return run;
  }
  process.Write(input);
  run.status = process.AwaitExit();
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

}  // namespace velmorin::client_test
