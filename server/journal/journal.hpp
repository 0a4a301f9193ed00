#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The journal of the calls that reached the order API: the most recent
// ones, in memory, each with its caller, its body and its answer, for a
// relying party's developer to read when a test fails. It starts empty with
// every start of the server.
namespace velka::journal {

struct Call {
  int64_t id = 0;                              // from 1, in the order the calls were answered
  std::chrono::system_clock::time_point time;  // when the call arrived
  // The common name of the caller's certificate; none when it was refused.
  std::optional<std::string> client;
  std::string method;
  std::string path;
  int status = 0;
  std::optional<std::string> errorCode;  // of a JSON refusal
  std::optional<std::string> orderRef;   // the order the call named or made
  std::string body;                      // the request's, cut at kMaxBody bytes
  bool bodyCut = false;
  double ms = 0;  // how long the answer took
};

class Journal {
 public:
  // At least this many of the newest calls are kept.
  static constexpr size_t kCapacity = 10'000;
  // A body longer than this is kept up to here.
  static constexpr size_t kMaxBody = 8 * 1024;
  // The most calls one page holds.
  static constexpr size_t kPageSize = 1'000;

  // Adds the call with the next id; the oldest call goes when the journal is
  // full.
  void Record(Call call);

  struct Page {
    int64_t nextFrom = 0;     // the id to ask from next time
    std::vector<Call> calls;  // oldest first
  };
  // The calls after the id from, oldest first, or without from the most
  // recent ones; only the client's when one is named (the empty name is a
  // refused caller's). A page ends after kPageSize calls: nextFrom then
  // asks for the rest.
  Page Since(std::optional<int64_t> from, std::optional<std::string_view> client) const;

 private:
  mutable std::mutex mutex_;
  std::deque<Call> calls_;
  int64_t lastId_ = 0;
};

}  // namespace velka::journal
