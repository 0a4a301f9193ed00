#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "main/startup.hpp"
#include "server/db/db.hpp"

namespace velka::db {

// Reaches a transaction's connection, which no query needs.
class TxTestAccess {
 public:
  static sqlite3* Connection(Tx& tx) { return tx.connection(); }
};

}  // namespace velka::db

namespace velka::db::testing {

// A migrated database in a fresh temporary directory, opened with the same
// connection strings the server uses, and a listener that tests can watch.
class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velka-db-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    const std::string uri = "file:" + (directory / "velka.db").string();
    auto rw = Handle::Open(main::ReadWriteConnectionString(uri));
    auto ro = Handle::Open(main::ReadOnlyConnectionString(uri));
    ASSERT_TRUE(rw && ro);
    context = Context::NewContext(*rw, *ro, [this](Context&) {
      return [this](Tx& tx) -> Error {
        // The write's own rows; those onEvent inserts are not handed to it.
        const size_t written = tx.Events().size();
        for (size_t i = 0; i < written; ++i) {
          const Event event = tx.Events()[i];
          events.push_back(event);
          if (onEvent) onEvent(event);
        }
        return onWrite ? onWrite(tx) : Error{};
      };
    });
    context->MustWrite([](Tx& tx) { return tx.Migrate(); });
  }

  void TearDown() override {
    context.reset();
    std::filesystem::remove_all(directory);
  }

  // Runs SQL on a connection of its own, outside the context, for fixtures
  // the store's operations cannot make (old rows, schema dumps).
  std::vector<std::string> rawQuery(const std::string& sql) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open((directory / "velka.db").c_str(), &raw), SQLITE_OK);
    std::vector<std::string> values;
    char* message = nullptr;
    int rc = sqlite3_exec(
        raw, sql.c_str(),
        [](void* out, int columns, char** texts, char**) {
          for (int i = 0; i < columns; ++i) {
            static_cast<std::vector<std::string>*>(out)->push_back(texts[i] ? texts[i] : "NULL");
          }
          return 0;
        },
        &values, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(raw);
    return values;
  }

  // Runs the query in a write and fails the test on an error.
  void write(WriteQuery query) {
    auto err = context->WriteWithResult(std::move(query)).Wait();
    ASSERT_FALSE(err) << err.message();
  }

  std::filesystem::path directory;
  std::unique_ptr<Context> context;
  std::vector<Event> events;  // every row of a write handed to the listener, in order
  std::function<void(const Event&)> onEvent;
  // Called once per write after onEvent, with the transaction.
  std::function<Error(Tx&)> onWrite;
};

}  // namespace velka::db::testing
