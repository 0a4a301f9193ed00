#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/error.hpp"
#include "server/db/types.hpp"

struct sqlite3;
struct sqlite3_stmt;

// A thin layer over the SQLite C API: connections, prepared statements and a
// handle that hands out pooled connections configured by a connection string.
namespace velka::db {

class Connection;

// A prepared statement with positional parameters, numbered from 1.
class Statement {
 public:
  // A statement of its own, finalized when it goes.
  static ErrorOr<Statement> Prepare(sqlite3* connection, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Error Bind(int index, std::string_view text);
  Error Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Error Bind(int index, const std::optional<std::string>& text);  // NULL when absent
  Error Bind(int index, int64_t number);
  Error Bind(int index, const std::optional<int64_t>& number);  // NULL when absent
  Error BindNull(int index);

  // Advances to the next row: true on a row, false when done.
  ErrorOr<bool> Step();
  // Runs a statement that returns no rows, or whose rows are not wanted.
  Error Exec();
  // Back to the start, keeping the bound values.
  void Reset();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::optional<std::string> NullableText(int column) const;
  std::optional<int64_t> NullableInt(int column) const;
  // A timestamp text "YYYY-MM-DD HH:MM:SS" (fractional seconds allowed),
  // read as a point in time in UTC.
  ErrorOr<TimePoint> Timestamp(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, Connection* home, std::string sql);
  Error lastError() const;
  void release();

  sqlite3_stmt* statement_ = nullptr;
  Connection* home_ = nullptr;  // the connection whose cache it goes back to, if any
  std::string sql_;
};

// One SQLite connection with a cache of its prepared statements, so that a
// statement is compiled once per connection rather than once per use.
class Connection {
 public:
  explicit Connection(sqlite3* connection) : connection_(connection) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return connection_; }

  // The cached statement for this SQL text, or a new one. The statement
  // returns to the cache, reset and unbound, when it goes; it must not
  // outlive the connection.
  ErrorOr<Statement> Prepare(std::string_view sql);

 private:
  friend class Statement;
  void giveBack(std::string sql, sqlite3_stmt* statement);

  sqlite3* connection_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

ErrorOr<TimePoint> ParseTimestamp(std::string_view text);

// Runs SQL text that binds no values (schema batches, BEGIN, COMMIT).
Error ExecScript(sqlite3* connection, const char* sql);

// A pool of connections to one database, described by a connection string of
// the form "file:NAME?param=value&...". SQLite reads the URI's own
// parameters (mode=rwc, mode=ro); every "_pragma=X" parameter is run as
// "pragma X" on each new connection, in the order written. Opening a handle
// only parses the string: connections are made when first needed.
class Handle : public std::enable_shared_from_this<Handle> {
 public:
  static ErrorOr<std::shared_ptr<Handle>> Open(std::string connectionString);

  // A connection lent out by the pool; it goes back when the lease ends.
  // A connection is never lent to two holders at once.
  class Lease {
   public:
    Lease(std::shared_ptr<Handle> handle, std::unique_ptr<Connection> connection);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3* get() const { return connection_->get(); }
    Connection& connection() const { return *connection_; }

   private:
    std::shared_ptr<Handle> handle_;
    std::unique_ptr<Connection> connection_;
  };

  ErrorOr<Lease> Acquire();

 private:
  Handle(std::string fileName, std::vector<std::string> pragmas);
  ErrorOr<std::unique_ptr<Connection>> connect() const;
  void release(std::unique_ptr<Connection> connection);

  // Idle connections beyond this many are closed rather than kept.
  static constexpr size_t kMaxIdle = 4;

  const std::string fileName_;
  const std::vector<std::string> pragmas_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace velka::db
