// The `velmorin` command-line client.
#include "client/cli/cli_app.h"

int main(int argc, char** argv) { return velmorin::client::RunCli(argc, argv); }
