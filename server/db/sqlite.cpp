/*
 * Wraps SQLite connections and statements in owning types and reuses both. A Handle lends a
 * Connection through a Lease and takes it back when the lease ends; a Connection lends compiled
 * statements, which return to its cache when they are destroyed. A statement therefore has to go
 * before its lease does, or it would touch a connection that another holder may have by then.
 * SQLite's result codes become Error values carrying the connection's message.
 */
#include "server/db/sqlite.hpp"

#include <charconv>
#include <utility>

#include <sqlite3.h>

namespace velka::db {

Statement::Statement(sqlite3_stmt* statement, Connection* home, std::string sql)
    : statement_(statement), home_(home), sql_(std::move(sql)) {}

// The source is left with a null statement, so its destructor gives nothing back and the statement
// has one owner.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back first, or it would leak when the pointer is overwritten.
    release();
    statement_ = std::exchange(other.statement_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A statement with a home returns to that connection's cache under its SQL text; one without is
// finalized.
void Statement::release() {
  if (statement_ == nullptr) return;
  if (home_ != nullptr) {
    home_->giveBack(std::move(sql_), statement_);
  } else {
    sqlite3_finalize(statement_);
  }
  statement_ = nullptr;
}

namespace {

// Only the first statement in the text is compiled, as the pointer to the rest is not asked for.
// Use ExecScript for several.
ErrorOr<sqlite3_stmt*> prepare(sqlite3* connection, std::string_view sql, unsigned flags) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()), flags,
                              &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return Error(sqlite3_errmsg(connection));
  }
  return statement;
}

}  // namespace

ErrorOr<Statement> Statement::Prepare(sqlite3* connection, std::string_view sql) {
  auto statement = prepare(connection, sql, 0);
  if (!statement) return statement.error();
  return Statement(*statement, nullptr, {});
}

Connection::~Connection() {
  // Statements go before the connection: sqlite3_close_v2 puts off the real close while any of
  // them is left.
  for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
  sqlite3_close_v2(connection_);
}

ErrorOr<Statement> Connection::Prepare(std::string_view sql) {
  std::string key(sql);
  // A statement in use is out of the cache, so a second user of the same
  // SQL text meanwhile gets a fresh one.
  if (auto it = cache_.find(key); it != cache_.end()) {
    sqlite3_stmt* statement = it->second;
    cache_.erase(it);
    return Statement(statement, this, std::move(key));
  }
  // The persistent flag tells SQLite that the statement will be kept for long and reused.
  auto statement = prepare(connection_, sql, SQLITE_PREPARE_PERSISTENT);
  if (!statement) return statement.error();
  return Statement(*statement, this, std::move(key));
}

// The reset ends a read that was left unfinished, as FirstRow does, so that it holds no lock while
// cached. Its result is ignored because it only repeats an error that the last step already gave.
void Connection::giveBack(std::string sql, sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  auto [it, inserted] = cache_.try_emplace(std::move(sql), statement);
  // Two statements with the same text can be in use at once. The first to return is cached and the
  // second is finalized here.
  if (!inserted) sqlite3_finalize(statement);
}

// Has to be called right after the failing call, since the next call on the connection replaces
// the message.
Error Statement::lastError() const { return Error(sqlite3_errmsg(sqlite3_db_handle(statement_))); }

Error Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go.
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return lastError();
  }
  return {};
}

Error Statement::Bind(int index, const std::optional<std::string>& text) {
  return text ? Bind(index, std::string_view(*text)) : BindNull(index);
}

Error Statement::Bind(int index, int64_t number) {
  if (sqlite3_bind_int64(statement_, index, number) != SQLITE_OK) return lastError();
  return {};
}

Error Statement::Bind(int index, const std::optional<int64_t>& number) {
  return number ? Bind(index, *number) : BindNull(index);
}

Error Statement::BindNull(int index) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) return lastError();
  return {};
}

ErrorOr<bool> Statement::Step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return lastError();
  }
}

// Steps through any rows and drops them, because a statement is complete only once SQLite reports
// it done.
Error Statement::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

void Statement::Reset() { sqlite3_reset(statement_); }

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// SQLite gives 0 for null; use NullableInt where the two must differ.
int64_t Statement::Int(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::Text(int column) const {
  // Integers and reals are given in SQLite's own text form; this is how a
  // text column with numeric affinity reads back after storing digits.
  auto text = sqlite3_column_text(statement_, column);
  // Asked for after the text, since sqlite3_column_text may convert the value and the size must be
  // that of the converted form. Taking the size also keeps text with zero bytes whole.
  auto size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::optional<std::string> Statement::NullableText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::optional<int64_t> Statement::NullableInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

namespace {

// Takes a number of fixed width off the front of text, then the separator, where '\0' means none
// is expected. The number must fill the width: "7:" with two digits fails, because parsing stops
// after one.
bool readNumber(std::string_view& text, size_t digits, char after, int& out) {
  if (text.size() < digits) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, out);
  if (ec != std::errc() || end != text.data() + digits) return false;
  text.remove_prefix(digits);
  if (after == '\0') return true;
  if (text.empty() || text.front() != after) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// Accepts a space or a T between date and time, and nothing after the seconds but a fraction. A
// zone suffix such as Z is left over in text and makes the whole timestamp an error.
ErrorOr<TimePoint> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  const std::string_view original = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = readNumber(text, 4, '-', year) && readNumber(text, 2, '-', month) &&
            readNumber(text, 2, '\0', day) && !text.empty() &&
            (text.front() == ' ' || text.front() == 'T');
  if (ok) {
    text.remove_prefix(1);
    ok = readNumber(text, 2, ':', hour) && readNumber(text, 2, ':', minute) &&
         readNumber(text, 2, '\0', second);
  }
  nanoseconds fraction{0};
  if (ok && !text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    // The weight of the first decimal in nanoseconds. For ".25" the sum is 2 * 100,000,000 + 5 *
    // 10,000,000 = 250,000,000. After nine digits the scale is 0, so further ones are checked but
    // add nothing.
    int64_t scale = 100'000'000;
    ok = !text.empty();
    while (ok && !text.empty()) {
      char c = text.front();
      ok = c >= '0' && c <= '9';
      if (ok && scale > 0) fraction += nanoseconds((c - '0') * scale);
      scale /= 10;
      text.remove_prefix(1);
    }
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() turns down days that do not exist, such as 30 February. Second 60 is let through for
  // leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ok || !text.empty() || !date.ok() || hour > 23 || minute > 59 || second > 60) {
    return Error("unsupported timestamp \"" + std::string(original) + "\"");
  }
  auto point = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
  return time_point_cast<TimePoint::duration>(point);
}

ErrorOr<TimePoint> Statement::Timestamp(int column) const { return ParseTimestamp(Text(column)); }

// SQLite stops at the first statement that fails, and those before it stay done unless a
// transaction around them is rolled back. The message is SQLite's own allocation, freed once the
// error has been built from it.
Error ExecScript(sqlite3* connection, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(connection, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error err(message != nullptr ? message : sqlite3_errmsg(connection));
    sqlite3_free(message);
    return err;
  }
  return {};
}

namespace {

// Splits "file:NAME?a=1&_pragma=x&b=2" into the URI given to SQLite and the
// pragmas to run on every new connection.
struct ParsedConnectionString {
  std::string fileName;
  std::vector<std::string> pragmas;
};

ErrorOr<ParsedConnectionString> parseConnectionString(std::string_view connectionString) {
  if (connectionString.empty()) return Error("empty connection string");
  ParsedConnectionString parsed;
  // The whole string is kept, _pragma parameters included, because SQLite ignores URI parameters
  // it does not know.
  parsed.fileName = std::string(connectionString);
  auto question = connectionString.find('?');
  if (question == std::string_view::npos) return parsed;
  std::string_view query = connectionString.substr(question + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    constexpr std::string_view kPragmaKey = "_pragma=";
    // For "file:a.db?mode=ro&_pragma=foreign_keys(1)" the first parameter is passed over and left
    // to SQLite, and the second adds "foreign_keys(1)". The value is taken as written, with no
    // percent decoding.
    if (param.starts_with(kPragmaKey)) {
      auto pragma = param.substr(kPragmaKey.size());
      if (pragma.empty()) return Error("empty _pragma in connection string");
      parsed.pragmas.emplace_back(pragma);
    }
  }
  return parsed;
}

}  // namespace

ErrorOr<std::shared_ptr<Handle>> Handle::Open(std::string connectionString) {
  auto parsed = parseConnectionString(connectionString);
  if (!parsed) return parsed.error();
  // The constructor is private, so make_shared cannot reach it. The handle must be held by a
  // shared_ptr for shared_from_this in Acquire to work.
  return std::shared_ptr<Handle>(
      new Handle(std::move(parsed->fileName), std::move(parsed->pragmas)));
}

Handle::Handle(std::string fileName, std::vector<std::string> pragmas)
    : fileName_(std::move(fileName)), pragmas_(std::move(pragmas)) {}

namespace {

constexpr int kOpenBusyTimeoutMs = 5000;

}  // namespace

ErrorOr<std::unique_ptr<Connection>> Handle::connect() const {
  sqlite3* raw = nullptr;
  // The URI's mode parameter narrows these flags (mode=ro opens read-only).
  int rc = sqlite3_open_v2(
      fileName_.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is looked at, because SQLite can return a handle even when opening fails,
  // and it must still be closed.
  auto connection = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) {
    return Error(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  // The connection's pragmas run before its own busy_timeout pragma does,
  // and journal_mode needs a lock: without a wait of its own, a new
  // connection opened while another one checkpoints failed with "database
  // is locked". The busy_timeout pragma sets the wait again.
  sqlite3_busy_timeout(raw, kOpenBusyTimeoutMs);
  for (const auto& pragma : pragmas_) {
    auto sql = "pragma " + pragma;
    if (auto err = ExecScript(raw, sql.c_str())) return err;
  }
  return connection;
}

// Takes the connection returned last, along with its cached statements. Opening a new one happens
// outside the lock, so a slow open does not hold up other callers. Nothing limits how many are
// lent at once; only the idle ones are capped.
ErrorOr<Handle::Lease> Handle::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(connection));
    }
  }
  auto connection = connect();
  if (!connection) return connection.error();
  return Lease(shared_from_this(), std::move(*connection));
}

void Handle::release(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  // When the pool is full the connection is not moved, and its unique_ptr closes it.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

Handle::Lease::Lease(std::shared_ptr<Handle> handle, std::unique_ptr<Connection> connection)
    : handle_(std::move(handle)), connection_(std::move(connection)) {}

Handle::Lease::~Lease() {
  // A lease that was moved from has null pointers and returns nothing. Holding the handle keeps
  // the pool alive until the connection is back, even if all other owners have let go.
  if (handle_ && connection_) handle_->release(std::move(connection_));
}

}  // namespace velka::db
