// The velka entry routine: reads the command line, prepares the database
// file and its two handles, and starts the server.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/open_files_limit.hpp"
#include "main/startup.hpp"
#include "platform/log/log.hpp"
#include "server/db/db.hpp"
#include "server/fake_server.hpp"

namespace {

using namespace velka;

void writeToStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

main::Options parseCommandLineOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto environment = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return value;
  };
  auto commandLine = main::ParseCommandLine(argc > 0 ? argv[0] : "velka", args, environment);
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
                  "CLIENT_P12_URL=\"{0}/_/client.p12?passphrase=tul870&profile=modern\"\n"
                  "SERVER_PEM_URL=\"{0}/_/server.pem\"\n{2}\n",
                  appURL, apiURL, rule));
}

// "host:port" of a listen address with the port taken, as Go's net package
// writes it: ":41234" for every interface, "[::1]:41234" for an IPv6 host.
std::string listenAddress(const http::ListenAddress& address, uint16_t port) {
  if (address.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", address.host, port);
  }
  return fmt::format("{}:{}", address.host, port);
}

// SIGINT and SIGTERM, blocked in the calling thread and so in every thread
// it starts: only the main thread takes them, with sigwait.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// One log entry on the way out: what the database writer did, which tells
// how well it batched under the load the server saw.
void logWriterStats(const db::Context& context) {
  const auto stats = context.Stats();
  const auto checkpoints = context.Checkpoints();
  log::Printf(
      "stopping: {} writes in {} commits ({:.1f} a commit on average, 99% of commits {} or fewer), "
      "the log copied {} times beside them and {} in them",
      stats.writes, stats.commits, stats.meanBatch, stats.p99Batch, checkpoints.besideCommits,
      checkpoints.inCommits);
}

// And how quickly committed changes reached the polls waiting for them, for
// each kind of poll that any woke.
void logPollWakes(const frontend::App& app) {
  const frontend::PollWakes wakes = app.Wakes();
  auto ms = [](std::chrono::microseconds duration) { return duration.count() / 1000.0; };
  const std::pair<const char*, const metrics::LatencyHistogram::Summary*> kinds[] = {
      {"order", &wakes.orderPolls}, {"app", &wakes.appPolls}, {"admin", &wakes.adminPolls}};
  for (const auto& [kind, summary] : kinds) {
    if (summary->count == 0) continue;
    log::Printf(
        "stopping: {} {} polls woken by a commit, commit to answer written p50 {:.2f} ms, "
        "p99 {:.2f} ms, max {:.2f} ms",
        summary->count, kind, ms(summary->p50), ms(summary->p99), ms(summary->max));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const main::Options options = parseCommandLineOrExit(argc, argv);
  const sigset_t stopSignals = blockStopSignals();
  // Every connection takes a descriptor; the hard limit is ours to take.
  if (Error err = main::RaiseOpenFilesLimit()) {
    log::Printf("warning: open files limit not raised: {}", err.message());
  }

  const std::filesystem::path database = std::filesystem::current_path() / options.databasePath;
  const auto check =
      main::CheckDatabaseFile(database.parent_path(), options.reset, database.filename().string());
  if (check.error) log::Fatal(check.error.message());
  if (check.removed) log::Print("database removed");

  const std::string uri = main::DatabaseURI(options.databasePath);
  auto readWrite = openOrExit(main::ReadWriteConnectionString(uri));
  auto readOnly = openOrExit(main::ReadOnlyConnectionString(uri));

  auto customDomain = main::CustomDomain(options.apiURL);
  if (!customDomain) log::Fatal(customDomain.error().message());

  auto session = server::Session::NewSessionCustomDomain(readWrite, readOnly, *customDomain);
  if (!session) log::Fatal(session.error().message());
  if (options.scenariosFile) {
    auto file = main::ReadScenariosFile(*options.scenariosFile);
    if (!file) log::Fatal(file.error().message());
    (*session)->context().MustWrite(
        [&](db::Tx& tx) { return scenarios::ReplaceFromFile(tx, *file); });
  }
  auto started = (*session)->Start({.appURL = options.appURL,
                                    .customURL = options.customURL,
                                    .apiURL = options.apiURL,
                                    .orderLifetime = options.orderLifetime,
                                    .appAddress = options.appAddress,
                                    .apiAddress = options.apiAddress});

  logServerInfo(started->AppURL, started->OrderServerURL);
  // Where each service listens, with the port it took for port 0: URLs
  // given by -appurl and -apiurl may name other ports.
  log::Printf("listening on {} (app) and {} (order API)",
              listenAddress(options.appAddress, started->AppPort),
              listenAddress(options.apiAddress, started->OrderServerPort));
  log::Print("server started");

  // The serving threads do all further work. Every commit is durable when
  // it is acknowledged, so a stop needs no clean-up beyond the timeline
  // entries that wait for a write to ride along with.
  int signal = 0;
  sigwait(&stopSignals, &signal);
  // What the order API's last calls added to their orders' timelines,
  // and the review's last findings.
  started->Orders->Timeline()->FlushNow();
  started->Orders->Review()->FlushNow();
  logWriterStats((*session)->context());
  logPollWakes(*started->app);
  std::_Exit(0);
}
