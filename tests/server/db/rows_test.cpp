#include "server/db/rows.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace velka::db {
namespace {

// Statements on a database in memory: the rows come from `values` and the
// failures from SQL that fails as it steps.
class DbRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &connection), SQLITE_OK); }
  void TearDown() override { sqlite3_close(connection); }

  sqlite3* connection = nullptr;
};

// Rows whose first column holds the texts given; the step to the row after
// them fails.
std::string rowsThenFailure(const std::vector<std::string>& texts) {
  std::string sql = "with t(v, n) as (values ";
  for (const auto& text : texts) sql += "('" + text + "', 1), ";
  return sql + "('', -9223372036854775808)) select v, abs(n) from t";
}

TEST_F(DbRowsTest, ReadRowsReadsEveryRowInOrder) {
  auto rows = Statement::Prepare(connection, "values (3), (1), (2)");
  ASSERT_TRUE(rows);
  auto read = ReadRows(*rows, IntColumn);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (std::vector<int64_t>{3, 1, 2}));
}

TEST_F(DbRowsTest, AFailedStepOrScanIsTheWholeResult) {
  const auto timestamp = [](const Statement& row) { return row.Timestamp(0); };
  const struct {
    std::string sql;
    Error error;
  } cases[] = {
      {"values ('2024-05-01 10:00:00'), ('soon')", Error("unsupported timestamp \"soon\"")},
      {rowsThenFailure({"2024-05-01 10:00:00"}), Error("integer overflow")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = Statement::Prepare(connection, c.sql);
    ASSERT_TRUE(rows);
    EXPECT_EQ(ReadRows(*rows, timestamp).error(), c.error);
  }
}

TEST_F(DbRowsTest, FirstRowReadsOneRowOrNone) {
  const struct {
    std::string sql;
    std::optional<std::string> first;
    Error error;
  } cases[] = {
      {"values ('a'), ('b')", "a", {}},
      {"select 'a' where false", std::nullopt, {}},
      // The rows after the first are not stepped to.
      {rowsThenFailure({"a"}), "a", {}},
      {rowsThenFailure({}), std::nullopt, Error("integer overflow")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = Statement::Prepare(connection, c.sql);
    ASSERT_TRUE(rows);
    auto first = FirstRow(*rows, TextColumn);
    EXPECT_EQ(first.error(), c.error);
    if (first) {
      EXPECT_EQ(*first, c.first);
    }
  }
}

}  // namespace
}  // namespace velka::db
