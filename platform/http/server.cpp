/*
 * Accepts TCP connections and starts a coroutine for each. Server::Listen prepares TLS, binds
 * through bindAcceptor and spawns AcceptLoop on the pool's first context; the loop hands every
 * accepted socket to TcpListener::serve, which chooses the transport and spawns runConnection on
 * the socket's own context. Listeners hold the context pool by plain reference, which is why the
 * server has to outlive them. Ports are bound inside Listen, but the accept loops make progress
 * only once Start runs the contexts.
 */
#include "platform/http/server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/core.h>

#include "platform/http/connection.hpp"
#include "platform/http/plain_transport.hpp"
#include "platform/http/tls_transport.hpp"
#include "platform/log/log.hpp"

// The listeners: the accept loop of each port and the server that owns the
// io_contexts they hand connections to.
namespace velka::http {
namespace {

using detail::Connection;
using detail::kTuple;
using detail::runConnection;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Child processes (a shell command, say) must not inherit our sockets: one
// that did would keep a closed port listening or a closed connection open.
void closeOnExec(int descriptor) {
  // The present flags are read first so that setting FD_CLOEXEC keeps the others; if they can't be
  // read, the descriptor is left as it is.
  int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

std::string formatAddress(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  // A dual-stack socket reports an IPv4 client as a v4-mapped IPv6 address; it is turned back so
  // that the log shows the plain dotted form.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// One bound port and its accept loop. The loop holds a shared_ptr to the listener, so dropping the
// pointer that Listen returned does not stop it; only Close does. Members initialise in the order
// they are declared, and port_ is read from acceptor_, so acceptor_ has to stay before it.
class TcpListener : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(tcp::acceptor acceptor, IoContextPool& contexts,
              std::shared_ptr<BurstTrimmer> connectionCount, std::shared_ptr<const Router> router,
              std::shared_ptr<ssl::context> tlsContext)
      : acceptor_(std::move(acceptor)),
        contexts_(contexts),
        connectionCount_(std::move(connectionCount)),
        port_(acceptor_.local_endpoint().port()),
        router_(std::move(router)),
        tlsContext_(std::move(tlsContext)) {}

  void Close() override {
    // The acceptor may not be used from two threads at once, so the close runs on the context that
    // also runs the loop. The captured self keeps the listener alive until then.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

  // Stored at construction, so it can be read from any thread and after Close, and gives the real
  // port when 0 was asked for.
  uint16_t Port() const override { return port_; }
  asio::any_io_executor Executor() { return acceptor_.get_executor(); }

  // Takes its listener along: the loop may first run after the caller has
  // let go of it.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<TcpListener> self);

 private:
  void serve(tcp::socket socket);

  tcp::acceptor acceptor_;
  IoContextPool& contexts_;                        // where the connections go, in turn
  std::shared_ptr<BurstTrimmer> connectionCount_;  // of the whole server
  uint16_t port_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<ssl::context> tlsContext_;
};

void TcpListener::serve(tcp::socket socket) {
  beast::error_code error;
  tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;  // already gone
  // Small answers should leave at once rather than wait for earlier data to be acknowledged. A
  // failure here is ignored, as the connection works without the option.
  socket.set_option(tcp::no_delay(true), error);
  closeOnExec(socket.native_handle());
  std::string address = formatAddress(remote);
  // Copied out before the socket is moved into the connection. It belongs to the context the
  // socket was accepted onto, not to the one running this loop.
  auto executor = socket.get_executor();
  // co_spawn calls this when the connection's coroutine ends, with a null pointer if it ended
  // normally. Rethrowing is the way to get at the message, and the address is held by value
  // because the connection may be gone by then.
  auto logFailure = [address](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::Printf("http: error serving {}: {}", address, e.what());
    } catch (...) {
      log::Printf("http: error serving {}: unknown exception", address);
    }
  };
  if (tlsContext_) {
    SSL_CTX* context = tlsContext_->native_handle();
    auto connection = std::make_shared<Connection<TlsTransport>>(
        connectionCount_, router_, tlsContext_, address, std::move(socket), context);
    asio::co_spawn(executor, runConnection(std::move(connection)), logFailure);
  } else {
    auto connection = std::make_shared<Connection<PlainTransport>>(
        connectionCount_, router_, nullptr, address, std::move(socket));
    asio::co_spawn(executor, runConnection(std::move(connection)), logFailure);
  }
}

asio::awaitable<void> TcpListener::AcceptLoop(std::shared_ptr<TcpListener> self) {
  tcp::acceptor& acceptor = self->acceptor_;
  auto backoff = 5ms;
  while (true) {
    // The connection lives on the context it is accepted onto.
    auto [error, socket] = co_await acceptor.async_accept(
        asio::any_io_executor(self->contexts_.Next().get_executor()), kTuple);
    // Tested before the error, because an accept can succeed just as Close runs; that socket is
    // then dropped. A Close during the pause below also ends here, as the next accept fails on the
    // closed acceptor.
    if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of file descriptors and the like: wait a little, as Go does.
      log::Printf("http: Accept error: {}; retrying in {}ms", error.message(), backoff.count());
      asio::steady_timer pause(acceptor.get_executor(), backoff);
      co_await pause.async_wait(kTuple);
      // The waits go 5, 10, 20 and so on up to 640 ms, then stay at 1000 ms until an accept
      // succeeds and resets them.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1s));
      continue;
    }
    backoff = 5ms;
    self->serve(std::move(socket));
  }
}

// System messages start with a capital and Go's do not: "Address already in use" becomes "address
// already in use". Only an ASCII capital is changed.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The endpoint of a host's address, or the wildcard of both families.
ErrorOr<tcp::endpoint> hostEndpoint(asio::io_context& context, const ListenAddress& address) {
  beast::error_code error;
  tcp::resolver resolver(context);
  // This lookup blocks the thread that called Listen. The port is passed as a number, so no
  // service name is looked up.
  auto found = resolver.resolve(address.host, std::to_string(address.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error || found.empty()) {
    return Error(fmt::format("listen tcp: lookup {}: no such host", address.host));
  }
  // Only the first address found is bound, even if the host has several.
  return found.begin()->endpoint();
}

// Opens, configures, binds and listens, in that order, and names the failing step in the error. An
// empty host tries a dual-stack IPv6 socket first and falls back to IPv4; a named host has no
// fallback.
ErrorOr<tcp::acceptor> bindAcceptor(asio::io_context& context, const ListenAddress& address) {
  tcp::acceptor acceptor(context);
  beast::error_code error;
  const uint16_t port = address.port;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  if (!address.host.empty()) {
    auto resolved = hostEndpoint(context, address);
    if (!resolved) return resolved.error();
    endpoint = *resolved;
    acceptor.open(endpoint.protocol(), error);
  } else {
    acceptor.open(endpoint.protocol(), error);
    // Has to come before the bind, after which the choice is fixed. Switched off, the one IPv6
    // socket takes IPv4 clients too.
    if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
    if (error) {
      // No IPv6 here: all IPv4 interfaces then.
      beast::error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
      // Overwrites the IPv6 error, so the check below sees only how the IPv4 attempt went.
      acceptor.open(endpoint.protocol(), error);
    }
  }
  // An IPv6 host gets its brackets back, and an empty host leaves just ":6081".
  const std::string where = address.host.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", address.host, port)
                                : fmt::format("{}:{}", address.host, port);
  // Reads error by reference, so it must be called right after the step that failed, before
  // another call overwrites it.
  auto failure = [&](std::string_view step) {
    return Error(fmt::format("listen tcp {}: {}: {}", where, step, lowerFirst(error.message())));
  };
  if (error) return failure("socket");
  closeOnExec(acceptor.native_handle());
  // Set before the bind, so that a restarted server can take its port again while connections of
  // the previous run still linger in the system.
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) return failure("setsockopt");
  acceptor.bind(endpoint, error);
  if (error) return failure("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failure("listen");
  return acceptor;
}

}  // namespace

// Splits at the last colon, then checks that the rest is a proper host. "[::1]:80" gives host
// "::1" and port 80; a bare "::1" is refused, since its host part would still hold a colon.
ErrorOr<ListenAddress> ParseListenAddress(std::string_view text) {
  auto refused = [&](std::string_view why) {
    return Error(fmt::format("address {}: {}", text, why));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refused("missing port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // Brackets only around the whole host, the first ']' just before the
  // port's colon, as Go's net.SplitHostPort takes them.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return refused("missing ']'");
    // In "[::1]" the last colon lies inside the brackets and nothing follows them, so the port is
    // missing; in "[::1]:80:90" a colon does follow, so there are too many.
    if (close + 1 != colon) {
      const bool colonFollows = close + 1 < text.size() && text[close + 1] == ':';
      return refused(colonFollows ? "too many colons" : "missing port");
    }
    host = text.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos) {
    return refused("too many colons");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return refused("unexpected bracket");
  unsigned value = 0;
  // Five digits at most keep stoul from overflowing and throwing; what is left to refuse is 65536
  // to 99999. Signs and blanks fail the digit test.
  const bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) value = static_cast<unsigned>(std::stoul(std::string(port)));
  if (!digits || value > 65535) return refused("invalid port");
  return ListenAddress{.host = std::string(host), .port = static_cast<uint16_t>(value)};
}

Listener::~Listener() = default;

Server::Server(int threads)
    : connectionCount_(std::make_shared<BurstTrimmer>()), contexts_(threads) {}

// Members go in reverse order of declaration, so contexts_ is torn down before connectionCount_.
Server::~Server() = default;

ErrorOr<std::shared_ptr<Listener>> Server::Listen(uint16_t port,
                                                  std::shared_ptr<const Router> router,
                                                  std::optional<TlsSettings> tls) {
  return Listen(ListenAddress{.port = port}, std::move(router), std::move(tls));
}

ErrorOr<std::shared_ptr<Listener>> Server::Listen(const ListenAddress& address,
                                                  std::shared_ptr<const Router> router,
                                                  std::optional<TlsSettings> tls) {
  std::shared_ptr<ssl::context> tlsContext;
  if (tls) {
    // Done before binding, so that bad TLS settings fail without the port ever being taken.
    auto made = NewServerTlsContext(*tls);
    if (!made.ok()) return made.error();
    tlsContext = std::move(*made);
  }
  auto acceptor = bindAcceptor(contexts_.First(), address);
  if (!acceptor.ok()) return acceptor.error();
  auto listener = std::make_shared<TcpListener>(std::move(*acceptor), contexts_, connectionCount_,
                                                std::move(router), std::move(tlsContext));
  // The port already listens here, so clients that connect before Start wait in the system's
  // queue.
  asio::co_spawn(listener->Executor(), TcpListener::AcceptLoop(listener), asio::detached);
  return std::shared_ptr<Listener>(listener);
}

void Server::Start() { contexts_.Start(); }

}  // namespace velka::http
