#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "server/db/sqlite.hpp"

// How the store reads a statement's rows into records. A scan function is
// given the statement standing on a row and reads that one row: it returns
// the record, or ErrorOr of it when reading can fail (a timestamp that does
// not parse). The first failure, of a step or of a scan, is the result, and
// no record read before it is returned.
namespace velka::db {

namespace rows_detail {

template <typename Scanned>
struct Record {
  using Type = Scanned;
};

template <typename T>
struct Record<ErrorOr<T>> {
  using Type = T;
};

}  // namespace rows_detail

// The record a scan function reads.
template <typename Scan>
using RecordOf = typename rows_detail::Record<std::invoke_result_t<Scan&, const Statement&>>::Type;

// Runs the statement to its end and reads every row, in the order returned.
template <typename Scan>
ErrorOr<std::vector<RecordOf<Scan>>> ReadRows(Statement& rows, Scan&& scan) {
  std::vector<RecordOf<Scan>> records;
  for (;;) {
    auto more = rows.Step();
    if (!more) return more.error();
    if (!*more) return records;
    ErrorOr<RecordOf<Scan>> record = scan(std::as_const(rows));
    if (!record) return record.error();
    records.push_back(std::move(*record));
  }
}

// The first row, or none when the statement returns no row. The rows after
// it are left unread, so this is for queries of at most one row (`limit 1`,
// a unique key), never for a statement that changes rows.
template <typename Scan>
ErrorOr<std::optional<RecordOf<Scan>>> FirstRow(Statement& rows, Scan&& scan) {
  auto more = rows.Step();
  if (!more) return more.error();
  if (!*more) return std::optional<RecordOf<Scan>>();
  ErrorOr<RecordOf<Scan>> record = scan(std::as_const(rows));
  if (!record) return record.error();
  return std::optional<RecordOf<Scan>>(std::move(*record));
}

// Scan functions for a query of one column.
inline int64_t IntColumn(const Statement& row) { return row.Int(0); }
inline std::string TextColumn(const Statement& row) { return row.Text(0); }

}  // namespace velka::db
