#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "platform/error/error.hpp"
#include "platform/http/io_context_pool.hpp"
#include "platform/http/router.hpp"
#include "platform/http/tls_context.hpp"

namespace velka::http {

class BurstTrimmer;

// A bound port that the server accepts connections on.
// Where to listen, written as Go's net package takes it: "host:port",
// ":port" for every interface, "[::1]:port" for an IPv6 literal.
struct ListenAddress {
  std::string host;  // empty: every interface
  uint16_t port = 0;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};
ErrorOr<ListenAddress> ParseListenAddress(std::string_view text);

class Listener {
 public:
  virtual ~Listener();
  // Stops accepting; connections already open are served on. Thread-safe.
  virtual void Close() = 0;
  virtual uint16_t Port() const = 0;
};

// An HTTP/1.1 server on one io_context per thread. Every connection is
// served by a coroutine of its own on one of the contexts, taken in turn;
// handlers run there and wait by awaiting, never by blocking a thread. All of
// a connection (its coroutine, its handlers, their timers) runs on that
// context's one thread, so nothing of one connection runs concurrently.
//
// Per connection: a request is read with bounds (headers up to 1 MiB, body up
// to 10 MiB: larger ones are answered 431 or 413 and the connection closed;
// 30 s to arrive in full; an idle keep-alive connection is closed after
// 2 minutes), routed, answered, and the connection kept unless the client or
// the answer says close. While a handler runs, the connection keeps one read
// outstanding: when it ends (the client closed or reset the connection), the
// request's ClientGone() completes. Bytes it reads belong to the next request.
// A handler that throws abandons its request: the server logs it and closes
// the connection.
//
// Answers carry Date and Content-Length (chunked transfer encoding for
// streams); a non-empty body without a Content-Type gets a sniffed one; HEAD
// gets the headers only.
//
// Once a burst of connections has come and gone, the memory it took is
// given back to the system (see BurstTrimmer).
class Server {
 public:
  // This many io_contexts, each run by a thread of its own once Start() is
  // called.
  explicit Server(int threads);
  // Stops the threads. Listeners must not outlive the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds all interfaces ([::] dual-stack, else 0.0.0.0) on the port at once
  // and serves the router there once the server runs. Port 0 takes any free
  // port. With TLS settings every connection starts with the TLS handshake
  // (see NewServerTlsContext). A failure is reported as Go's net package
  // words it, e.g. "listen tcp :6081: bind: address already in use".
  ErrorOr<std::shared_ptr<Listener>> Listen(uint16_t port, std::shared_ptr<const Router> router,
                                            std::optional<TlsSettings> tls);
  // The same on one host's addresses only; an empty host is all of them.
  ErrorOr<std::shared_ptr<Listener>> Listen(const ListenAddress& address,
                                            std::shared_ptr<const Router> router,
                                            std::optional<TlsSettings> tls);

  // Returns at once; the threads run until the server is destroyed.
  void Start();

 private:
  // Counts the connections of every listener; each connection holds it
  // too, as the last ones may go while the contexts are torn down.
  std::shared_ptr<BurstTrimmer> connectionCount_;
  IoContextPool contexts_;
};

}  // namespace velka::http
