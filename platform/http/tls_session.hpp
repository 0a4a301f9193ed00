#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velka::http {

// What one non-blocking TLS step came to: done (bytes moved, or an error), or
// to be taken again once the socket is ready for waitFor. Ready to read means
// that the session needs more bytes from the client: read the socket into
// IncomingSpace() and hand the outcome to Received().
struct TlsStep {
  boost::system::error_code error;
  size_t bytes = 0;
  std::optional<boost::asio::socket_base::wait_type> waitFor;
};

// The server side of a TLS session. OpenSSL writes its records to the socket
// itself, so a write that the socket takes at once is done at once, without
// an asynchronous step and without copying the record to a buffer first.
// What the client sends is read by the caller, with asio's read (which tries
// the socket before waiting for it), into a buffer that OpenSSL then takes
// from.
//
// The write BIO reaches the descriptor through the socket object, so after
// the socket is closed a write fails (EBADF) instead of touching a
// descriptor number that may already belong to another connection. Writes
// use MSG_NOSIGNAL: a client gone away must not raise SIGPIPE.
//
// Not thread-safe; the socket must outlive the session, and the session
// must not move (OpenSSL holds its address).
class TlsSession {
 public:
  TlsSession(boost::asio::ip::tcp::socket& socket, SSL_CTX* context)
      : socket_(socket), incoming_(kIncomingSize), ssl_(SSL_new(context)) {
    if (!ssl_) throw std::runtime_error("tls: SSL_new failed");
    BIO* bio = BIO_new(bioMethod());
    if (!bio) {
      SSL_free(ssl_);
      throw std::runtime_error("tls: BIO_new failed");
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    // Partial writes let a write continue where the socket stopped taking
    // bytes; the buffer may move between the attempts.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // OpenSSL takes all that was received at once, not a record header and
    // then a record body.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
  }
  ~TlsSession() { SSL_free(ssl_); }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  SSL* native_handle() const { return ssl_; }

  TlsStep Handshake() {
    return step([](SSL* ssl, size_t&) { return SSL_do_handshake(ssl); });
  }
  TlsStep Read(void* data, size_t size) {
    return step([&](SSL* ssl, size_t& bytes) { return SSL_read_ex(ssl, data, size, &bytes); });
  }
  TlsStep Write(const void* data, size_t size) {
    return step([&](SSL* ssl, size_t& bytes) { return SSL_write_ex(ssl, data, size, &bytes); });
  }
  // Sends our close_notify and waits for the client's, as asio does.
  TlsStep Shutdown() {
    return step([](SSL* ssl, size_t&) {
      int result = SSL_shutdown(ssl);
      return result == 0 ? SSL_shutdown(ssl) : result;
    });
  }

  // True when a read can only wait for the client: nothing received is
  // left, neither here nor inside OpenSSL. Lets the caller go straight to
  // the socket instead of taking a step that would say so.
  bool NothingToRead() const {
    return begin_ == end_ && !ended_ && SSL_is_init_finished(ssl_) && !SSL_has_pending(ssl_);
  }

  // Where to read the socket into when a step waits to read.
  boost::asio::mutable_buffer IncomingSpace() {
    if (begin_ > 0) {
      std::memmove(incoming_.data(), incoming_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return boost::asio::buffer(incoming_.data() + end_, incoming_.size() - end_);
  }

  // The outcome of that read. The end of the stream goes to OpenSSL, which
  // tells it from a close_notify; other errors are returned.
  boost::system::error_code Received(const boost::system::error_code& error, size_t bytes) {
    end_ += bytes;
    if (error == boost::asio::error::eof) {
      ended_ = true;
      return {};
    }
    return error;
  }

 private:
  // Room for the largest record with its header and padding.
  static constexpr size_t kIncomingSize = 17 * 1024;

  // One OpenSSL call, its outcome in asio's words: close_notify is eof, an
  // end of the stream without it stream_truncated, socket errors keep their
  // system error code, TLS errors carry OpenSSL's reason.
  template <class Call>
  TlsStep step(Call call) {
    TlsStep result;
    // SSL_get_error reads the thread's error queue, which must be empty
    // before the call for its answer to be about this call. Peeking first
    // is cheaper than clearing a queue that is empty (as it nearly always is)
    // and looks at the queue as SSL_get_error does.
    if (ERR_peek_error() != 0) ERR_clear_error();
    errno = 0;
    const int returned = call(ssl_, result.bytes);
    const int socketError = errno;
    if (returned > 0) return result;
    result.bytes = 0;
    switch (SSL_get_error(ssl_, returned)) {
      case SSL_ERROR_WANT_READ:
        result.waitFor = boost::asio::socket_base::wait_read;
        break;
      case SSL_ERROR_WANT_WRITE:
        result.waitFor = boost::asio::socket_base::wait_write;
        break;
      case SSL_ERROR_ZERO_RETURN:
        result.error = boost::asio::error::eof;
        break;
      case SSL_ERROR_SYSCALL:
        result.error =
            socketError != 0
                ? boost::system::error_code(socketError, boost::system::system_category())
                : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
        break;
      default: {
        unsigned long failure = ERR_get_error();
        if (ERR_GET_REASON(failure) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          result.error = boost::asio::ssl::error::stream_truncated;
        } else {
          result.error = boost::system::error_code(static_cast<int>(failure),
                                                   boost::asio::error::get_ssl_category());
        }
      }
    }
    // What else the failure queued would mislead the thread's next user of
    // OpenSSL.
    if (result.error) ERR_clear_error();
    return result;
  }

  static TlsSession& sessionOf(BIO* bio) { return *static_cast<TlsSession*>(BIO_get_data(bio)); }

  static int bioRead(BIO* bio, char* data, int size) {
    TlsSession& session = sessionOf(bio);
    BIO_clear_retry_flags(bio);
    size_t available = session.end_ - session.begin_;
    if (available == 0) {
      if (session.ended_) return 0;
      BIO_set_retry_read(bio);
      return -1;
    }
    size_t taken = std::min(available, static_cast<size_t>(size));
    std::memcpy(data, session.incoming_.data() + session.begin_, taken);
    session.begin_ += taken;
    return static_cast<int>(taken);
  }

  static int bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t sent = ::send(sessionOf(bio).socket_.native_handle(), data, static_cast<size_t>(size),
                          MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
  }

  static long bioControl(BIO* bio, int command, long, void*) {
    TlsSession& session = sessionOf(bio);
    switch (command) {
      case BIO_CTRL_FLUSH:  // writes are not buffered here
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(session.end_ - session.begin_);
      case BIO_CTRL_EOF:
        return session.ended_ && session.begin_ == session.end_;
      default:
        return 0;
    }
  }

  static const BIO_METHOD* bioMethod() {
    static const BIO_METHOD* const method = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velka tls");
      if (!made || !BIO_meth_set_read(made, bioRead) || !BIO_meth_set_write(made, bioWrite) ||
          !BIO_meth_set_ctrl(made, bioControl)) {
        throw std::runtime_error("tls: cannot make the BIO method");
      }
      return made;
    }();
    return method;
  }

  boost::asio::ip::tcp::socket& socket_;
  // Received bytes OpenSSL has not taken yet: [begin_, end_).
  std::vector<char> incoming_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;  // the client will send no more
  SSL* ssl_;
};

}  // namespace velka::http
