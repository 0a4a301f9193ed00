// The velka entry routine: reads the command line, prepares the database
// file and its two handles, and starts the server.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "main/startup.hpp"
#include "platform/log/log.hpp"
#include "server/db/db.hpp"

namespace {

using namespace velka;

void writeToStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

main::Options parseCommandLineOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto commandLine = main::ParseCommandLine(argc > 0 ? argv[0] : "velka", args);
  switch (commandLine.outcome) {
    case main::CommandLine::Outcome::Run:
      break;
    case main::CommandLine::Outcome::Help:
      writeToStderr(commandLine.usage);
      std::exit(0);
    case main::CommandLine::Outcome::Error:
      writeToStderr(commandLine.error + "\n" + commandLine.usage);
      std::exit(2);
  }
  return commandLine.options;
}

std::shared_ptr<db::Handle> openOrExit(const std::string& connectionString) {
  auto handle = db::Handle::Open(connectionString);
  if (!handle) log::Fatal(handle.error().message());
  return *handle;
}

}  // namespace

int main(int argc, char** argv) {
  const main::Options options = parseCommandLineOrExit(argc, argv);

  const auto check = main::CheckDatabaseFile(std::filesystem::current_path(), options.reset);
  if (check.error) log::Fatal(check.error.message());
  if (check.removed) log::Print("database removed");

  auto readWrite = openOrExit(main::ReadWriteConnectionString(main::databaseURI));
  auto readOnly = openOrExit(main::ReadOnlyConnectionString(main::databaseURI));

  auto customDomain = main::CustomDomain(options.apiURL);
  if (!customDomain) log::Fatal(customDomain.error().message());

  // The session start-up that serves the two ports builds on this; until it
  // exists the program prepares the database and stops.
  auto context = db::Context::NewContext(readWrite, readOnly, nullptr);
  log::Print("migrating database");
  context->MustWrite([](db::Tx& tx) { return tx.Migrate(); });
  log::Print("database ready; the servers are not built yet");
  return 0;
}
