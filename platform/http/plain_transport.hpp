/*
 * Carries a connection's bytes over an unencrypted socket, with the same completion style for
 * reads and writes: errors come back as values, not as exceptions. ReadSome is for coroutines to
 * await, StartReadSome for a caller that brings its own completion handler.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/transport.hpp"

namespace velka::http {

// Plain TCP: asio's own reads and writes.
class PlainTransport {
 public:
  static constexpr bool kTls = false;

  explicit PlainTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

  boost::asio::awaitable<ReadResult> ReadSome(boost::asio::mutable_buffer buffer) {
    return socket_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  template <class Handler>
  void StartReadSome(boost::asio::mutable_buffer buffer, Handler handler) {
    // Returns at once; the buffer's memory must stay valid until the handler has run.
    socket_.async_read_some(buffer, std::move(handler));
  }

  // Leaves it all to Write, which tries the socket first anyway.
  bool WriteNow(std::string_view&, std::string_view&, boost::system::error_code&) { return false; }

  boost::asio::awaitable<boost::system::error_code> Write(std::string_view head,
                                                          std::string_view body) {
    // Head and body go out as one gathered write, without being joined in memory first. Both are
    // views, so the caller keeps their bytes alive until the await ends.
    std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(head),
                                                        boost::asio::buffer(body)};
    // async_write repeats partial writes until everything is sent or an error occurs, so the error
    // alone tells the outcome.
    auto [error, bytes] = co_await boost::asio::async_write(
        socket_, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return error;
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace velka::http
