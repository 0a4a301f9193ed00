#pragma once

#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "platform/http/tls_session.hpp"
#include "platform/http/transport.hpp"

namespace velka::http {

// TLS over TCP (see TlsSession). A step that needs nothing from the socket,
// or that the socket allows at once, is done at once; otherwise the transport
// reads the socket for the session (a read that asio tries before it waits)
// or waits for room to write, and takes the step again.
// Stays where it was made: the session refers to the socket.
class TlsTransport {
 public:
  static constexpr bool kTls = true;

  TlsTransport(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
      : socket_(std::move(socket)), session_(socket_, context) {
    // OpenSSL's writes must return at once when the socket is full; asio
    // would set this only for operations of its own. A failure shows as an
    // error of the first write.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  SSL* native_handle() const { return session_.native_handle(); }

  boost::asio::awaitable<boost::system::error_code> Handshake() {
    co_return std::get<0>(co_await retry([this] { return session_.Handshake(); }));
  }

  boost::asio::awaitable<ReadResult> ReadSome(boost::asio::mutable_buffer buffer) {
    return retry([this, buffer] { return session_.Read(buffer.data(), buffer.size()); });
  }

  // The handler runs on the socket's executor, never inside this call.
  template <class Handler>
  void StartReadSome(boost::asio::mutable_buffer buffer, Handler handler) {
    if (session_.NothingToRead()) {
      waitThenRead(boost::asio::socket_base::wait_read, buffer, std::move(handler));
      return;
    }
    TlsStep step = session_.Read(buffer.data(), buffer.size());
    if (!step.waitFor) {
      boost::asio::post(socket_.get_executor(), [handler = std::move(handler), step]() mutable {
        std::move(handler)(step.error, step.bytes);
      });
      return;
    }
    waitThenRead(*step.waitFor, buffer, std::move(handler));
  }

  bool WriteNow(std::string_view& head, std::string_view& body, boost::system::error_code& error) {
    for (std::string_view* part : {&head, &body}) {
      while (!part->empty()) {
        TlsStep step = session_.Write(part->data(), part->size());
        if (step.waitFor == boost::asio::socket_base::wait_read) {
          // Only a renegotiation makes a write read, and there is none: the
          // context refuses it. Reading here would race the watch read.
          error = boost::asio::error::operation_not_supported;
          return true;
        }
        if (step.waitFor) return false;
        if (step.error) {
          error = step.error;
          return true;
        }
        part->remove_prefix(step.bytes);
      }
    }
    return true;
  }

  boost::asio::awaitable<boost::system::error_code> Write(std::string_view head,
                                                          std::string_view body) {
    boost::system::error_code error;
    while (!WriteNow(head, body, error)) {
      // The socket is full: wait for room.
      std::tie(error) = co_await socket_.async_wait(
          boost::asio::socket_base::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) break;
    }
    co_return error;
  }

  // Our close_notify, then the client's.
  boost::asio::awaitable<boost::system::error_code> Shutdown() {
    co_return std::get<0>(co_await retry([this] { return session_.Shutdown(); }));
  }

 private:
  // Takes the step until it no longer needs the socket.
  template <class Step>
  boost::asio::awaitable<ReadResult> retry(Step attempt) {
    while (true) {
      TlsStep step = attempt();
      if (!step.waitFor) co_return ReadResult{step.error, step.bytes};
      boost::system::error_code error;
      if (*step.waitFor == boost::asio::socket_base::wait_read) {
        auto [readError, bytes] = co_await socket_.async_read_some(
            session_.IncomingSpace(), boost::asio::as_tuple(boost::asio::use_awaitable));
        error = session_.Received(readError, bytes);
      } else {
        std::tie(error) = co_await socket_.async_wait(
            *step.waitFor, boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (error) co_return ReadResult{error, 0};
    }
  }

  // Reads the socket for the session (or waits for room to write), then
  // reads again.
  template <class Handler>
  void waitThenRead(boost::asio::socket_base::wait_type direction,
                    boost::asio::mutable_buffer buffer, Handler handler) {
    if (direction == boost::asio::socket_base::wait_read) {
      socket_.async_read_some(session_.IncomingSpace(),
                              [this, buffer, handler = std::move(handler)](
                                  const boost::system::error_code& error, size_t bytes) mutable {
                                readAgain(session_.Received(error, bytes), buffer,
                                          std::move(handler));
                              });
    } else {
      socket_.async_wait(direction, [this, buffer, handler = std::move(handler)](
                                        const boost::system::error_code& error) mutable {
        readAgain(error, buffer, std::move(handler));
      });
    }
  }

  // Runs in a completion handler already, so the read's handler may run
  // right here.
  template <class Handler>
  void readAgain(const boost::system::error_code& error, boost::asio::mutable_buffer buffer,
                 Handler handler) {
    if (error) {
      std::move(handler)(error, size_t{0});
      return;
    }
    TlsStep step = session_.Read(buffer.data(), buffer.size());
    if (step.waitFor) {
      waitThenRead(*step.waitFor, buffer, std::move(handler));
    } else {
      std::move(handler)(step.error, step.bytes);
    }
  }

  boost::asio::ip::tcp::socket socket_;  // before session_, which refers to it
  TlsSession session_;
};

}  // namespace velka::http
