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
#include "server/fake_server.hpp"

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

// One log entry: the URLs testers and relying parties need.
void logServerInfo(const std::string& appURL, const std::string& apiURL) {
  const std::string rule(72, '#');
  log::Print(
      fmt::format("server info:\n{2}\nAPP_URL=\"{0}\"\nAPI_URL=\"{1}\"\nADMIN_URL=\"{0}/admin\"\n"
                  "CLIENT_P12_URL=\"{0}/_/client.p12?passphrase=tul870\"\n"
                  "SERVER_PEM_URL=\"{0}/_/server.pem\"\n{2}\n",
                  appURL, apiURL, rule));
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

  auto session = server::Session::NewSessionCustomDomain(readWrite, readOnly, *customDomain);
  if (!session) log::Fatal(session.error().message());
  auto started = (*session)->Start(options.appURL, options.customURL, options.apiURL);

  logServerInfo(started->AppURL, started->OrderServerURL);
  log::Print("server started");

  // The serving threads do all further work; the process ends when killed.
  for (;;) pause();
}
