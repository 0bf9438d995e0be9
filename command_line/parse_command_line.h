// Reading a program's command line with CLI11, and how the program ends when
// it should not go on: --help, --help-all and --version print to standard
// output and end with status 0; any other command line that cannot be read
// is told through the program's own `tell_error` (its prefix, its words, one
// line on standard error) and ends with status 2.
//
// Contract: returns the status to exit with now, or nothing when the command
// line was read and the program goes on. No exception leaves it.
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

namespace velmorin::command_line {

// The exit status of a command line that cannot be read.
inline constexpr int kExitBadCommandLine = 2;

template <typename TellError>
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, TellError&& tell_error) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --help-all, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    tell_error(e);
    return kExitBadCommandLine;
  }
  return std::nullopt;
}

}  // namespace velmorin::command_line
