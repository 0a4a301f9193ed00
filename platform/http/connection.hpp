#pragma once

// One connection of the HTTP server: the coroutine that reads its requests,
// runs their handlers and writes their answers. Included by the listener
// only. About 610 lines: the read, watch and write paths share the
// connection's state and its one deadline, and are easiest to follow side by
// side.

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/http/burst_trimmer.hpp"
#include "platform/http/client_signal.hpp"
#include "platform/http/deadline.hpp"
#include "platform/http/message.hpp"
#include "platform/http/peer_certificates.hpp"
#include "platform/http/router.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/wire.hpp"
#include "platform/log/log.hpp"

namespace velka::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 30s;  // for a whole request to arrive once it has begun
constexpr auto kIdleTimeout = 120s;    // between requests on a kept-alive connection
constexpr auto kWriteTimeout = 30s;    // for the client to take one write
constexpr auto kCloseTimeout = 2s;     // for the client to close after we said goodbye
// How often a connection's watchdog wakes at most: no longer than the common
// timeouts, so that setting one of those never re-arms its timer.
constexpr auto kRecheckEvery =
    std::min<std::chrono::steady_clock::duration>(kRequestTimeout, kWriteTimeout);
constexpr size_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = 10 << 20;
constexpr size_t kReadSize = 16 * 1024;
// Bodies up to this size travel in one write together with the head.
constexpr size_t kCopyBodyLimit = 64 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Conditions that end a connection in the ordinary course of things.
inline bool isExpected(const beast::error_code& error) {
  return error == bhttp::error::end_of_stream || error == bhttp::error::partial_message ||
         error == asio::error::eof || error == asio::error::operation_aborted ||
         error == asio::error::connection_reset || error == asio::error::broken_pipe ||
         error == asio::error::not_connected || error == ssl::error::stream_truncated ||
         error == beast::error::timeout;
}

// The answer to a request that could not be read, or 0 when there is none
// to give (the client went, or the connection failed or timed out).
inline int refusalStatus(const beast::error_code& error) {
  if (error == bhttp::error::header_limit) return 431;
  if (error == bhttp::error::body_limit) return 413;
  const bool malformed =
      error.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
  return malformed ? 400 : 0;
}

inline std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// Whether a handshake failed as OpenSSL fails it when the first record
// begins like an HTTP request ("GET ", "POST ", "HEAD ", "PUT "): the client
// sent plain HTTP to the TLS port. Such a client gets the answer below.
inline bool isPlainHttp(const beast::error_code& error) {
  return error.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_HTTP_REQUEST;
}
constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// One client connection: reads requests, runs their handlers, writes the
// answers. All of it runs on the connection's executor, which one thread
// runs: nothing here needs a lock or a strand.
template <class Transport>
class Connection : public std::enable_shared_from_this<Connection<Transport>> {
 public:
  // The transport is made in place from transportArguments.
  template <class... TransportArguments>
  Connection(std::shared_ptr<BurstTrimmer> connectionCount, std::shared_ptr<const Router> router,
             std::shared_ptr<ssl::context> tlsContext, std::string remoteAddress,
             TransportArguments&&... transportArguments)
      : counted_(std::move(connectionCount)),
        transport_(std::forward<TransportArguments>(transportArguments)...),
        router_(std::move(router)),
        tlsContext_(std::move(tlsContext)),
        remoteAddress_(std::move(remoteAddress)),
        signal_(std::make_shared<ClientSignal>(lowest().get_executor())),
        deadline_(lowest().get_executor(), kRecheckEvery) {}

  asio::awaitable<void> Run();

 private:
  class ChunkWriter;

  tcp::socket& lowest() { return transport_.Socket(); }

  // Runs the deadline's watchdog for as long as the connection runs.
  static asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
  // The error an operation that the deadline cut short reports.
  beast::error_code timeoutOr(const beast::error_code& error) const {
    return error && deadline_.Expired() ? beast::error_code(beast::error::timeout) : error;
  }

  asio::awaitable<bool> handshake();
  // Starts on the next request: a fresh parser, the clock running.
  void beginRequest();
  // Feeds the parser what is buffered until done() holds. True when nothing
  // more is to be read: done, or a parse error set in error.
  template <class Done>
  bool parseBuffered(Done done, beast::error_code& error);
  // Reads the rest of the request begun, or answers its parse error; false
  // when the connection should end.
  asio::awaitable<bool> finishRequest(beast::error_code error);
  // Whether the request's Transfer-Encoding is one whose body the parser
  // reads (see KnownTransferEncoding).
  bool knownTransferEncoding() const;
  // Answers a request that cannot be served with the status, and closes.
  asio::awaitable<void> refuse(int status);
  // None when the target is malformed.
  std::optional<Request> toRequest();
  void startWatch();
  void watchEnded(const beast::error_code& error, size_t bytes);
  // Completes when the outstanding read has ended; call only while it is.
  asio::awaitable<void> watchEnd();
  // Waits for the outstanding read; false when it ended the connection.
  asio::awaitable<bool> awaitWatch(std::chrono::steady_clock::duration timeout);
  asio::awaitable<Error> write(std::string_view head, std::string_view body = {});
  asio::awaitable<bool> writeResponse(const Request& request, Response& response);
  asio::awaitable<bool> writeStream(const Request& request, Response& response);
  asio::awaitable<void> closeGracefully();
  void logUnexpected(std::string_view what, const beast::error_code& error);

  CountedConnection counted_;  // first: it goes last
  Transport transport_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<ssl::context> tlsContext_;  // outlives the session that uses it
  std::string remoteAddress_;
  std::vector<std::string> peerCertificates_;
  std::shared_ptr<ClientSignal> signal_;

  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string out_;  // the bytes of one write, reused
  bool keepAlive_ = true;
  unsigned version_ = 11;

  // The read that is outstanding while a handler runs.
  bool watchPending_ = false;
  beast::error_code watchError_;
  // The coroutine waiting for the read to end, resumed by its completion.
  using WatchWaiter = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  std::optional<WatchWaiter> watchWaiter_;
  struct WatchCompletion;

  // What the connection waits for must be done by then; past it, the
  // connection is closed.
  Deadline deadline_;
};

template <class Transport>
asio::awaitable<void> Connection<Transport>::watchdog(std::shared_ptr<Connection> self) {
  Connection* connection = self.get();
  co_await connection->deadline_.Watch([connection] {
    // Ends every outstanding operation with operation_aborted and any later
    // one at once; the coroutine then ends the connection.
    beast::error_code ignored;
    connection->lowest().close(ignored);
  });
}

template <class Transport>
void Connection<Transport>::logUnexpected(std::string_view what, const beast::error_code& error) {
  if (!isExpected(error)) log::Printf("http: {} {}: {}", what, remoteAddress_, error.message());
}

template <class Transport>
asio::awaitable<bool> Connection<Transport>::handshake() {
  if constexpr (Transport::kTls) {
    deadline_.ExpiresAfter(kRequestTimeout);
    beast::error_code error = timeoutOr(co_await transport_.Handshake());
    if (error) {
      if (isPlainHttp(error)) {
        // In plain HTTP, which the client speaks, and as Go words it.
        deadline_.ExpiresAfter(kWriteTimeout);
        co_await asio::async_write(lowest(), asio::buffer(kPlainHttpAnswer), kTuple);
      } else if (error != asio::error::eof && error != ssl::error::stream_truncated &&
                 error != asio::error::operation_aborted) {
        log::Printf("http: TLS handshake error from {}: {}", remoteAddress_, error.message());
      }
      co_return false;
    }
    peerCertificates_ = PeerCertificates(transport_.native_handle());
  }
  co_return true;
}

template <class Transport>
void Connection<Transport>::beginRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  deadline_.ExpiresAfter(kRequestTimeout);
}

template <class Transport>
template <class Done>
bool Connection<Transport>::parseBuffered(Done done, beast::error_code& error) {
  while (!done()) {
    if (buffer_.size() == 0) return false;
    size_t used = parser_->put(buffer_.data(), error);
    buffer_.consume(used);
    if (error == bhttp::error::need_more) {
      error = {};
      return false;
    }
    if (error) return true;
    if (used == 0) return false;
  }
  return true;
}

template <class Transport>
asio::awaitable<bool> Connection<Transport>::finishRequest(beast::error_code error) {
  // The header first, then the body, each from what is buffered before
  // anything is read.
  for (bool body : {false, true}) {
    if (error) break;
    // Before the body is read, or a waiting client told to send it.
    if (body && !knownTransferEncoding()) {
      co_await refuse(501);
      co_return false;
    }
    auto done = [&] { return body ? parser_->is_done() : parser_->is_header_done(); };
    if (body && !done()) {
      const auto& header = parser_->get();
      if (header.version() >= 11 && HasToken(view(header[bhttp::field::expect]), "100-continue")) {
        if (co_await write("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
        // The client sends the body only now.
        deadline_.ExpiresAfter(kRequestTimeout);
      }
    }
    while (!parseBuffered(done, error)) {
      auto [readError, bytes] = co_await transport_.ReadSome(buffer_.prepare(kReadSize));
      buffer_.commit(bytes);
      if (readError == asio::error::eof) {
        // The client sent all it will: what is parsed is the whole request,
        // if anything.
        if (parser_->got_some()) {
          parser_->put_eof(error);
          if (!error && !done()) error = bhttp::error::partial_message;
        } else {
          error = bhttp::error::end_of_stream;
        }
        break;
      }
      if (readError) {
        error = readError;
        break;
      }
    }
  }
  if (!error) co_return true;
  error = timeoutOr(error);
  const int status = refusalStatus(error);
  if (status == 0) {
    logUnexpected("error reading from", error);
    co_return false;
  }
  co_await refuse(status);
  co_return false;
}

template <class Transport>
bool Connection<Transport>::knownTransferEncoding() const {
  const auto& header = parser_->get();
  auto [first, last] = header.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  std::vector<std::string_view> fields;
  for (auto field = first; field != last; ++field) fields.push_back(view(field->value()));
  return KnownTransferEncoding(fields);
}

template <class Transport>
asio::awaitable<void> Connection<Transport>::refuse(int status) {
  Response answer = PlainAnswer(status);
  out_.clear();
  AppendHead(out_, answer);
  out_ += fmt::format("Content-Length: {}\r\n\r\n", answer.body.size());
  out_ += answer.body;
  if (!co_await write(out_)) co_await closeGracefully();
}

template <class Transport>
std::optional<Request> Connection<Transport>::toRequest() {
  auto& message = parser_->get();
  Request request;
  request.method = view(message.method_string());
  request.target = view(message.target());
  if (!SplitTarget(request.target, request.path, request.rawQuery)) return std::nullopt;
  request.headers.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.emplace_back(view(field.name_string()), view(field.value()));
  }
  request.body = std::move(message.body());
  request.remoteAddress = remoteAddress_;
  request.tls = Transport::kTls;
  request.peerCertificates = peerCertificates_;
  request.clientSignal = signal_;
  return request;
}

template <class Transport>
void Connection<Transport>::startWatch() {
  // Bytes of a further request are already here: the client is still there.
  if (buffer_.size() > 0) return;
  watchPending_ = true;
  transport_.StartReadSome(buffer_.prepare(kReadSize), WatchCompletion{this->shared_from_this()});
}

// Ends the watch read. Destroyed uncalled (its io_context went first), it
// lets go of the coroutine waiting for the read: that coroutine keeps the
// connection alive and would otherwise never end.
template <class Transport>
struct Connection<Transport>::WatchCompletion {
  std::shared_ptr<Connection> connection;

  explicit WatchCompletion(std::shared_ptr<Connection> owner) : connection(std::move(owner)) {}
  WatchCompletion(WatchCompletion&&) noexcept = default;
  WatchCompletion(const WatchCompletion&) = delete;
  WatchCompletion& operator=(const WatchCompletion&) = delete;
  ~WatchCompletion() {
    if (connection) connection->watchWaiter_.reset();
  }

  void operator()(const beast::error_code& error, size_t bytes) {
    std::shared_ptr<Connection> self = std::move(connection);
    self->watchEnded(error, bytes);
  }
};

template <class Transport>
void Connection<Transport>::watchEnded(const beast::error_code& error, size_t bytes) {
  watchPending_ = false;
  watchError_ = error;
  buffer_.commit(bytes);
  if (error) signal_->Raise();
  // Resumes the coroutine right here: this runs on its executor already.
  // Taken out first, as the coroutine may wait again before this returns.
  if (watchWaiter_) {
    WatchWaiter waiter = std::move(*watchWaiter_);
    watchWaiter_.reset();
    waiter();
  }
}

template <class Transport>
asio::awaitable<void> Connection<Transport>::watchEnd() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](WatchWaiter handler) { watchWaiter_.emplace(std::move(handler)); },
      asio::use_awaitable);
}

template <class Transport>
asio::awaitable<bool> Connection<Transport>::awaitWatch(
    std::chrono::steady_clock::duration timeout) {
  if (watchPending_) {
    // Past the timeout the deadline closes the socket, which ends the read.
    deadline_.ExpiresAfter(timeout);
    co_await watchEnd();
  }
  co_return !watchError_;
}

template <class Transport>
asio::awaitable<Error> Connection<Transport>::write(std::string_view head, std::string_view body) {
  deadline_.ExpiresAfter(kWriteTimeout);
  beast::error_code failure;
  if (!transport_.WriteNow(head, body, failure)) failure = co_await transport_.Write(head, body);
  // Between the pieces of a stream the handler may take as long as it likes.
  deadline_.ExpiresNever();
  beast::error_code error = timeoutOr(failure);
  if (error) {
    logUnexpected("error writing to", error);
    co_return Error(error.message());
  }
  co_return Error{};
}

template <class Transport>
asio::awaitable<bool> Connection<Transport>::writeResponse(const Request& request,
                                                           Response& response) {
  if (auto connection = response.Get("Connection"); connection && HasToken(*connection, "close")) {
    keepAlive_ = false;
  }
  if (response.stream) co_return co_await writeStream(request, response);

  const bool head = request.method == "HEAD";
  const bool withBody = BodyAllowed(response.status);
  if (withBody && !response.body.empty() && !response.Get("Content-Type")) {
    response.headers.emplace_back("Content-Type", DetectContentType(response.body));
  }
  out_.clear();
  AppendHead(out_, response);
  if (!keepAlive_ && !response.Get("Connection")) out_ += "Connection: close\r\n";
  if (keepAlive_ && version_ < 11) out_ += "Connection: keep-alive\r\n";
  if (withBody && !(head && response.body.empty())) {
    out_.append("Content-Length: ");
    AppendNumber(out_, response.body.size());
    out_.append("\r\n");
  }
  out_ += "\r\n";

  std::string_view body = (head || !withBody) ? std::string_view() : response.body;
  if (body.size() <= kCopyBodyLimit) {
    out_ += body;
    body = {};
  }
  co_return !co_await write(out_, body);
}

// The writer of a streamed answer: chunked for HTTP/1.1, raw until the
// connection closes for HTTP/1.0.
template <class Transport>
class Connection<Transport>::ChunkWriter : public StreamWriter {
 public:
  ChunkWriter(Connection& connection, std::string head, bool chunked)
      : connection_(connection), head_(std::move(head)), chunked_(chunked) {}

  asio::awaitable<Error> Write(std::string_view text) override {
    if (failed_) co_return Error("http: write after a failed write");
    if (connection_.signal_->Raised()) co_return Error("http: client went away");
    // An empty chunk would end the answer.
    if (text.empty() && headSent_) co_return Error{};
    std::string& out = connection_.out_;
    out.clear();
    if (!headSent_) out = head_;
    if (chunked_ && !text.empty()) {
      AppendNumber(out, text.size(), 16);
      out += "\r\n";
      out += text;
      out += "\r\n";
    } else {
      out += text;
    }
    Error error = co_await connection_.write(out);
    failed_ = static_cast<bool>(error);
    headSent_ = true;
    co_return error;
  }

  asio::awaitable<void> ClientGone() override { co_await connection_.signal_->Wait(); }

  // Ends the answer; false when that failed.
  asio::awaitable<bool> Finish() {
    if (failed_) co_return false;
    std::string& out = connection_.out_;
    out.clear();
    if (!headSent_) out = head_;
    if (chunked_) out += "0\r\n\r\n";
    if (out.empty()) co_return true;
    co_return !co_await connection_.write(out);
  }

 private:
  Connection& connection_;
  std::string head_;
  bool chunked_;
  bool headSent_ = false;
  bool failed_ = false;
};

template <class Transport>
asio::awaitable<bool> Connection<Transport>::writeStream(const Request& request,
                                                         Response& response) {
  const bool chunked = version_ >= 11;
  if (!chunked) keepAlive_ = false;
  std::string head;
  AppendHead(head, response);
  if (!keepAlive_ && !response.Get("Connection")) head += "Connection: close\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (request.method == "HEAD") co_return !co_await write(head);

  ChunkWriter writer(*this, std::move(head), chunked);
  co_await response.stream(writer);
  co_return co_await writer.Finish() && !signal_->Raised();
}

template <class Transport>
asio::awaitable<void> Connection<Transport>::closeGracefully() {
  if constexpr (Transport::kTls) {
    if (watchPending_) {
      beast::error_code ignored;
      lowest().cancel(ignored);
      co_await watchEnd();
    }
    // Our close_notify, then the client's, within a bound.
    deadline_.ExpiresAfter(kCloseTimeout);
    co_await transport_.Shutdown();
  } else {
    // Say that nothing more comes and let the client close first, so that
    // bytes it still sends do not turn our close into a reset.
    beast::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
    if (watchPending_ && !co_await awaitWatch(kCloseTimeout)) co_return;
    deadline_.ExpiresAfter(kCloseTimeout);
    std::array<char, 4096> discard;
    while (true) {
      auto [error, bytes] = co_await lowest().async_read_some(asio::buffer(discard), kTuple);
      if (error) break;
    }
  }
}

template <class Transport>
asio::awaitable<void> Connection<Transport>::Run() {
  // However the connection ends, its socket closes, waiting handlers hear of
  // it and the watchdog stops.
  struct Closer {
    Connection& connection;
    ~Closer() {
      beast::error_code ignored;
      connection.lowest().close(ignored);
      connection.signal_->Raise();
      connection.deadline_.Stop();
    }
  } closer{*this};

  asio::co_spawn(lowest().get_executor(), watchdog(this->shared_from_this()), asio::detached);
  if (!co_await handshake()) co_return;
  while (true) {
    if (watchPending_ && !co_await awaitWatch(kIdleTimeout)) co_return;
    // Usually the watch read has fetched the whole request already.
    beginRequest();
    beast::error_code parseError;
    if (!parseBuffered([this] { return parser_->is_done(); }, parseError) || parseError) {
      if (!co_await finishRequest(parseError)) co_return;
    } else if (!knownTransferEncoding()) {
      co_await refuse(501);
      co_return;
    }
    version_ = parser_->get().version();
    keepAlive_ = parser_->get().keep_alive();

    std::optional<Request> parsed = toRequest();
    if (!parsed) {
      co_await refuse(400);
      co_return;
    }
    Request& request = *parsed;

    // A handler may wait as long as it likes; only its client ends the wait.
    deadline_.ExpiresNever();
    startWatch();
    // A handler that throws abandons its request; the connection goes with it.
    bool written = false;
    try {
      Response response = co_await router_->Serve(request);
      written = co_await writeResponse(request, response);
      if (written && response.afterWrite) co_await response.afterWrite();
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", remoteAddress_, e.what());
    } catch (...) {
      log::Printf("http: panic serving {}: unknown exception", remoteAddress_);
    }
    if (!written) co_return;
    if (!keepAlive_) {
      co_await closeGracefully();
      co_return;
    }
  }
}

template <class Transport>
asio::awaitable<void> runConnection(std::shared_ptr<Connection<Transport>> connection) {
  co_await connection->Run();
}

}  // namespace velka::http::detail
