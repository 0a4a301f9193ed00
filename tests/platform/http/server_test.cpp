/*
 * Runs a real server on a loopback port and talks to it from outside, through curl or raw sockets,
 * then compares bytes, exit codes and what the handlers recorded. ServerTest and TlsServerTest
 * each build a router, call Listen and then Start in their constructors, so a test begins with a
 * listener that knows its port. Handlers run on the server's threads while the test runs on its
 * own; what both touch goes through a mutex, a promise or a channel. The last part needs no server
 * and checks how listen addresses are parsed.
 */
#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace velka::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct CommandResult {
  // Stays -1 when the shell could not be started or was ended by a signal, which cannot be
  // mistaken for an exit status from 0 to 255.
  int exitCode = -1;
  std::string output;
};

// Runs a shell command and collects its standard output.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> chunk;
  // Reads to the end before pclose, so a command with much output is not stuck on a full pipe
  // while its exit is awaited.
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe))
    result.output.append(chunk.data(), n);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// curl without the user's configuration or proxies.
std::string curl(const std::string& arguments) {
  return "curl -q -s --noproxy '*' " + arguments + " 2>/dev/null";
}

// Sends raw bytes, says it is done, and reads until the server closes.
std::string exchange(uint16_t port, std::string_view bytes) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes));
  // Closes only the sending side: the server sees the end of the input, and its answer can still
  // be read.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string received;
  boost::system::error_code error;
  // This read ends with an error by design, the end of the stream if nothing else; taking it as a
  // value keeps the bytes received before it.
  asio::read(socket, asio::dynamic_buffer(received), error);
  return received;
}

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

Handler answerWith(std::string body) {
  return [body](Request&) -> asio::awaitable<Response> {
    Response response;
    response.body = body;
    co_return response;
  };
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    auto router = std::make_shared<Router>();
    router->Handle("/html", answerWith("<!DOCTYPE html><title>x</title>"));
    router->Handle("/text", answerWith("plain words\n"));
    router->Handle("/peer", [this](Request& request) -> asio::awaitable<Response> {
      // The test's thread reads peers_ as well. The lock may be held here because nothing is
      // awaited under it; a coroutine could resume on another thread.
      std::lock_guard lock(mutex_);
      peers_.push_back(request.remoteAddress);
      co_return Response{.body = "hello\n"};
    });
    router->Handle("/after", [this](Request&) -> asio::awaitable<Response> {
      step("handler");
      Response response{.body = "answer\n"};
      // Captures this and not the request or response, since it runs after the handler has
      // returned.
      response.afterWrite = [this]() -> asio::awaitable<void> {
        step("after write");
        co_return;
      };
      co_return response;
    });
    router->Handle("/size", [](Request& request) -> asio::awaitable<Response> {
      co_return Response{.body = request.method + " " + std::to_string(request.body.size())};
    });
    router->Handle("/throw", [](Request&) -> asio::awaitable<Response> {
      // The co_return below is never reached, but it makes the lambda a coroutine, so the
      // exception comes out when the handler is awaited and not when it is called.
      throw std::runtime_error("handler failed");
      co_return Response{};
    });
    router->Handle("/wait", [this](Request& request) -> asio::awaitable<Response> {
      // The minute is an upper bound: if the client's leaving went unnoticed, the test would fail
      // with false instead of hanging.
      asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
      auto winner = co_await (timer.async_wait(asio::use_awaitable) || request.ClientGone());
      // A promise takes one value, so a test may request /wait only once.
      clientGone_.set_value(winner.index() == 1);
      co_return Response{};
    });
    router->Handle("/stream", [this](Request&) -> asio::awaitable<Response> {
      Response response;
      response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
      response.stream = [this](StreamWriter& writer) -> asio::awaitable<void> {
        const Error failed = co_await writer.Write("data: 1\n\n");
        if (failed) co_return;
        // Holds the second piece back until the test releases it. ClientGone ends the wait too, or
        // a client that left early would keep the stream open.
        co_await (release_.async_receive(asio::use_awaitable) || writer.ClientGone());
        co_await writer.Write("data: 2\n\n");
      };
      co_return response;
    });
    router_ = router;
    // Port 0 lets the system choose a free port, which Port() then reports, and no TLS settings
    // mean plain HTTP. A throw in the constructor fails the test before its body runs.
    auto listener = server_.Listen(0, router_, std::nullopt);
    if (!listener.ok()) throw std::runtime_error(listener.error().message());
    listener_ = *listener;
    server_.Start();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->Port()) + std::string(path);
  }

  // What the handlers use lives longer than the server that runs them.
  void step(std::string what) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(what));
  }

  std::mutex mutex_;
  std::vector<std::string> peers_;
  std::vector<std::string> steps_;
  std::promise<bool> clientGone_;
  // Never run: it only gives the channel an executor. The channel holds one message, so a release
  // sent before the handler waits is not lost.
  asio::io_context channelContext_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> release_{channelContext_,
                                                                                   1};

  // Members are destroyed in reverse order, so the server goes before the mutex, the promise and
  // the channel its handlers use. Declare anything else a handler touches above it.
  Server server_{2};
  std::shared_ptr<const Router> router_;
  std::shared_ptr<Listener> listener_;
};

TEST_F(ServerTest, AnswersWithDateLengthAndSniffedType) {
  CommandResult result = run(curl("-i " + url("/html")));
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.output.starts_with("HTTP/1.1 200 OK\r\n")) << result.output;
  EXPECT_NE(result.output.find("\r\nContent-Type: text/html; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_NE(result.output.find("\r\nContent-Length: 31\r\n"), std::string::npos);
  EXPECT_NE(result.output.find(" GMT\r\n"), std::string::npos) << "Date header";
  EXPECT_TRUE(result.output.ends_with("\r\n\r\n<!DOCTYPE html><title>x</title>"));
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  // One curl process given two URLs reuses its connection when the server keeps it. The peer
  // address contains the client's port, so two equal entries mean one connection.
  CommandResult result = run(curl(url("/peer") + " " + url("/peer")));
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "hello\nhello\n");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(peers_.size(), 2u);
  EXPECT_EQ(peers_[0], peers_[1]);
  EXPECT_TRUE(peers_[0].starts_with("127.0.0.1:")) << peers_[0];
}

TEST_F(ServerTest, RunsTheAfterWriteStepBeforeTheNextRequestOfTheConnection) {
  CommandResult result = run(curl(url("/after") + " " + url("/after")));
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "answer\nanswer\n");
  // The last step runs after the last answer is written, so the client may
  // finish before it does.
  for (int i = 0; i < 500; ++i) {
    {
      // The lock ends with this block, before the sleep, so that the handler can record its step
      // meanwhile.
      std::lock_guard lock(mutex_);
      if (steps_.size() >= 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(steps_, (std::vector<std::string>{"handler", "after write", "handler", "after write"}));
}

TEST_F(ServerTest, HeadGetsTheHeadersOnly) {
  CommandResult result = run(curl("-I " + url("/text")));
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_NE(result.output.find("\r\nContent-Length: 12\r\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"),
            std::string::npos);

  // Pipelined behind the HEAD, a GET shows whether any body bytes slipped in.
  std::string received = exchange(listener_->Port(),
                                  "HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Two heads but one body: a body sent after the HEAD's headers would raise the count below to
  // two.
  EXPECT_EQ(count(received, "HTTP/1.1 200 OK\r\n"), 2u) << received;
  EXPECT_EQ(count(received, "plain words\n"), 1u);
  EXPECT_TRUE(received.ends_with("\r\n\r\nplain words\n")) << received;
  EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(ServerTest, StreamsEachPieceAtOnce) {
  // -N stops curl from buffering its output, which would hide when a piece arrived.
  FILE* pipe = popen(curl("-N " + url("/stream")).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 256> line;
  auto readLine = [&] {
    // fgets stops after each line feed, so a piece made of a data line and a blank line takes two
    // calls; the end of the output gives an empty string.
    return fgets(line.data(), line.size(), pipe) ? std::string(line.data()) : "";
  };
  // The second piece is only made once the first has arrived.
  EXPECT_EQ(readLine(), "data: 1\n");
  EXPECT_EQ(readLine(), "\n");
  // Sent only after both lines of the first piece were read. A server that held pieces back until
  // the stream ended would leave the reads above waiting.
  release_.try_send(boost::system::error_code());
  EXPECT_EQ(readLine(), "data: 2\n");
  EXPECT_EQ(readLine(), "\n");
  EXPECT_EQ(readLine(), "");
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ServerTest, ReadsARequestBodyAfterAnsweringExpectContinue) {
  const std::string body(300 * 1024, 'x');
  std::string path = ::testing::TempDir() + "velka-http-body";
  // The temporary stream is closed at the end of this statement, so curl finds the whole file. 300
  // * 1024 is the 307200 expected below.
  std::ofstream(path) << body;
  // curl asks to continue before it sends a body this large.
  CommandResult result = run(curl("-H 'Content-Type: application/octet-stream' --data-binary @" +
                                  path + " " + url("/size")));
  std::filesystem::remove(path);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "POST 307200");
}

TEST_F(ServerTest, AWaitingHandlerLearnsThatItsClientLeft) {
  CommandResult result = run(curl("--max-time 1 " + url("/wait")));
  EXPECT_EQ(result.exitCode, 28);  // curl gave up waiting
  // get() blocks until the handler has reported, which may be after curl is gone.
  EXPECT_TRUE(clientGone_.get_future().get());
}

TEST_F(ServerTest, AThrowingHandlerLosesItsConnectionOnly) {
  EXPECT_EQ(run(curl(url("/throw"))).exitCode, 52);  // empty reply
  CommandResult next = run(curl(url("/text")));
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(next.output, "plain words\n");
}

TEST_F(ServerTest, RefusesRequestsBeyondTheLimits) {
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
  };
  // The header value alone is 1 << 20 bytes, so the whole head is over the limit. 10485761 is 10 *
  // 1048576 + 1, and no body follows: the declared length must be enough to refuse.
  const Case cases[] = {
      {"headers over 1 MiB",
       "GET /text HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"body over 10 MiB", "POST /text HTTP/1.1\r\nHost: x\r\nContent-Length: 10485761\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"malformed escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // What follows such a head must not be taken for a request of its own.
      {"unknown transfer coding",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /text HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked after another coding, waiting to continue",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n"
       "Expect: 100-continue\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const Case& c : cases) {
    std::string received = exchange(listener_->Port(), c.request);
    EXPECT_TRUE(received.starts_with(c.statusLine)) << c.name << ": " << received.substr(0, 80);
    // A single status line proves two things: the bytes after a refused head were not answered as
    // a second request, and no 100 Continue was sent.
    EXPECT_EQ(count(received, "HTTP/1.1 "), 1u) << c.name << ": " << received;
    EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
  }
}

TEST_F(ServerTest, AClosedListenerRefusesNewConnections) {
  listener_->Close();
  // Close takes effect on the server's threads; try until it has.
  int exitCode = 0;
  // Connections made before the close takes hold may still succeed; the bound of 1000 attempts
  // keeps a listener that never closes from looping forever.
  for (int attempt = 0; attempt < 1000 && exitCode != 7; ++attempt) {
    exitCode = run(curl(url("/text"))).exitCode;
  }
  EXPECT_EQ(exitCode, 7);  // could not connect
}

TEST_F(ServerTest, ABusyPortIsReportedInGosWords) {
  auto second = server_.Listen(listener_->Port(), router_, std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "listen tcp :" + std::to_string(listener_->Port()) + ": bind: address already in use");
}

// Sends what the process writes to standard error (the log) into a pipe
// until destroyed.
class CapturedStderr {
 public:
  CapturedStderr() : saved_(dup(STDERR_FILENO)) {
    int ends[2];
    // O_CLOEXEC keeps both pipe ends out of child processes; the copy made by dup2 does not carry
    // the flag, so standard error is still inherited.
    if (saved_ < 0 || pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_ = ends[0];
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
  }
  ~CapturedStderr() {
    // Puts standard error back first, so that nothing writes to a pipe whose read end is closed.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(read_);
  }

  // Whether the text appears within ten seconds.
  bool WaitFor(std::string_view text) {
    // 100 polls of up to 100 ms make the ten seconds. text_ keeps everything read so far, so a
    // text split over two reads is still found, and so is one that an earlier call took in.
    for (int tries = 0; tries < 100 && text_.find(text) == std::string::npos; ++tries) {
      pollfd ready{.fd = read_, .events = POLLIN, .revents = 0};
      // Reading without data ready would block, so a timeout or a failed poll only uses up a try.
      if (poll(&ready, 1, 100) <= 0) continue;
      std::array<char, 4096> chunk;
      ssize_t n = read(read_, chunk.data(), chunk.size());
      if (n > 0) text_.append(chunk.data(), static_cast<size_t>(n));
    }
    return text_.find(text) != std::string::npos;
  }
  const std::string& Text() const { return text_; }

 private:
  int saved_;
  int read_ = -1;
  std::string text_;
};

// Lowers the process's limit on open files and takes every descriptor left
// below it, until Free() or destruction.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &original_);
    rlimit lowered = original_;
    // Lowering only the soft limit, and never above its present value, needs no privilege and can
    // be undone; 256 keeps the number of opens small.
    lowered.rlim_cur = std::min<rlim_t>(original_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    errno_ = errno;
  }
  ~DescriptorsTaken() { Free(); }

  // What ended the taking: EMFILE when all were taken.
  int Errno() const { return errno_; }

  // May be called twice: the list is emptied, so the destructor does not close numbers that the
  // server has been given since.
  void Free() {
    for (int fd : taken_) close(fd);
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &original_);
  }

 private:
  rlimit original_{};
  std::vector<int> taken_;
  int errno_ = 0;
};

TEST_F(ServerTest, AcceptsAgainOnceDescriptorsAreFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
#endif
  // All the descriptors the client needs are made before there are none.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Bounds each recv, so a server that never recovers fails the test instead of hanging it.
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener_->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The capture needs a dup and a pipe, so it must come before the descriptors are taken.
  CapturedStderr log;
  DescriptorsTaken descriptors;
  ASSERT_EQ(descriptors.Errno(), EMFILE);

  // The connection waits in the listen queue while the server cannot accept it.
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Free only after the log shows a failed accept; otherwise the test could pass without the
  // server having run out.
  EXPECT_TRUE(log.WaitFor("http: Accept error: Too many open files; retrying in")) << log.Text();
  descriptors.Free();

  std::string received;
  std::array<char, 4096> chunk;
  // Ends with 0 when the server closes, as Connection: close asked, or with -1 when the timeout
  // strikes.
  for (ssize_t n; (n = recv(client, chunk.data(), chunk.size(), 0)) > 0;)
    received.append(chunk.data(), static_cast<size_t>(n));
  close(client);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\nplain words\n")) << received;
}

// Certificates for mutual TLS, made once with the openssl command: a CA for
// the server's certificate, one for the client's, and a third CA with a client
// certificate of its own. The client never trusts its own CA, so that its TLS
// library does not add that CA to the certificates it sends.
class TlsFiles {
 public:
  TlsFiles() {
    std::string pattern = ::testing::TempDir() + "velka-http-tls-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    write("client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    // The CAs come first, since issue signs with their .pem and .key files.
    makeCa("server-ca");
    makeCa("client-ca");
    makeCa("other-ca");
    issue("server", "localhost", "server-ca", "server.ext");
    issue("client", "client-one", "client-ca", "client.ext");
    issue("stranger", "client-two", "other-ca", "client.ext");
    // The client's own certificate has to stand first, followed by its issuer.
    write("client-with-issuer.pem", read("client.pem") + read("client-ca.pem"));
  }
  ~TlsFiles() { std::filesystem::remove_all(dir_); }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  std::string read(std::string_view name) const {
    std::ifstream in(path(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void write(std::string_view name, const std::string& text) const {
    std::ofstream(path(name)) << text;
  }
  void openssl(const std::string& arguments) const {
    if (run("cd " + dir_.string() + " && openssl " + arguments + " >/dev/null 2>&1").exitCode !=
        0) {
      throw std::runtime_error("openssl " + arguments + " failed");
    }
  }
  void makeCa(const std::string& name) const {
    // -nodes leaves the key unencrypted, or openssl would ask for a passphrase.
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
            name + " -keyout " + name + ".key -out " + name + ".pem");
  }
  void issue(const std::string& name, const std::string& commonName, const std::string& ca,
             const std::string& extensions) const {
    openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
            commonName + " -keyout " + name + ".key -out " + name + ".csr");
    openssl("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -CAcreateserial -days 2 -extfile " + extensions + " -out " + name + ".pem");
  }

  std::filesystem::path dir_;
};

class TlsServerTest : public ::testing::Test {
 protected:
  // Making keys and certificates starts many processes, so the suite shares one set; it must exist
  // before a fixture is constructed, which reads it.
  static void SetUpTestSuite() { files_ = new TlsFiles(); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  TlsServerTest() : server_(2) {
    auto router = std::make_shared<Router>();
    router->Handle("/peer", [](Request& request) -> asio::awaitable<Response> {
      co_return Response{.body = std::to_string(request.peerCertificates.size()) + " " +
                                 (request.tls ? "tls" : "plain")};
    });
    // The settings hold PEM text, not paths. Of the client CAs only client-ca is given, so a
    // certificate from other-ca must fail.
    auto listener = server_.Listen(0, router,
                                   TlsSettings{.certificatePEM = files_->read("server.pem"),
                                               .privateKeyPEM = files_->read("server.key"),
                                               .clientCAsPEM = files_->read("client-ca.pem")});
    if (!listener.ok()) throw std::runtime_error(listener.error().message());
    listener_ = *listener;
    server_.Start();
  }

  // curl trusting the server's CA, with further arguments (the client certificate).
  CommandResult curlPeer(const std::string& arguments) {
    return run(curl("--cacert " + files_->path("server-ca.pem") + " " + arguments +
                    " https://127.0.0.1:" + std::to_string(listener_->Port()) + "/peer"));
  }
  std::string clientCertificate(std::string_view certificate, std::string_view key) {
    return "--cert " + files_->path(certificate) + " --key " + files_->path(key);
  }

  static TlsFiles* files_;
  Server server_;
  std::shared_ptr<Listener> listener_;
};

TlsFiles* TlsServerTest::files_ = nullptr;

TEST_F(TlsServerTest, RefusesClientsWithoutAVerifiedCertificate) {
  // First no certificate at all, then one that is well formed but issued by other-ca, which the
  // server was not given.
  for (const std::string& arguments :
       {std::string(), clientCertificate("stranger.pem", "stranger.key")}) {
    CommandResult result = curlPeer(arguments);
    // The refusal shows in the handshake (TLS 1.2) or on the first read (TLS 1.3).
    EXPECT_TRUE(result.exitCode == 35 || result.exitCode == 56)
        << arguments << ": exit " << result.exitCode;
    EXPECT_EQ(result.output, "");
  }
}

TEST_F(TlsServerTest, TellsTheHandlerEveryCertificateTheClientSent) {
  struct Case {
    std::string certificate;
    const char* answer;
  };
  const Case cases[] = {
      {"client.pem", "1 tls"},
      {"client-with-issuer.pem", "2 tls"},
  };
  for (const Case& c : cases) {
    // Both files begin with the same certificate, so the same key fits.
    CommandResult result = curlPeer(clientCertificate(c.certificate, "client.key"));
    EXPECT_EQ(result.exitCode, 0) << c.certificate;
    EXPECT_EQ(result.output, c.answer) << c.certificate;
  }
}

TEST_F(TlsServerTest, KeepsOrClosesTheConnectionAsAsked) {
  const std::string certificate = clientCertificate("client.pem", "client.key");
  const std::string url = "https://127.0.0.1:" + std::to_string(listener_->Port()) + "/peer";
  for (const char* header : {"", "-H 'Connection: close'"}) {
    // curlPeer adds its own URL after the arguments, so this makes two requests and the body
    // appears twice with no line feed between. With Connection: close the second needs a fresh
    // connection.
    CommandResult result = curlPeer(certificate + " " + header + " " + url);
    EXPECT_EQ(result.exitCode, 0) << header;
    EXPECT_EQ(result.output, "1 tls1 tls") << header;
  }
}

TEST_F(TlsServerTest, TellsAClientSpeakingPlainHttpSoInPlainHttp) {
  EXPECT_EQ(exchange(listener_->Port(), "GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

TEST_F(TlsServerTest, AClientOfferingHttp2IsServedHttp11) {
  // -o discards the body, so the output is only the version that -w prints.
  CommandResult result = curlPeer("--http2 -o /dev/null -w '%{http_version}' " +
                                  clientCertificate("client.pem", "client.key"));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "1.1");
}

}  // namespace
}  // namespace velka::http

namespace velka::http {
namespace {

TEST(ParseListenAddress, ReadsGoStyleAddresses) {
  struct Case {
    std::string text;
    std::optional<ListenAddress> address;
  };
  // The port is required and must be digits up to 65535, as the rows :65536, : and :+80 show. A
  // host with colons needs brackets, because ::1:7081 does not say where the address ends; empty
  // brackets give the same empty host as no host at all.
  const Case cases[] = {
      {":6080", ListenAddress{.port = 6080}},
      {"127.0.0.1:0", ListenAddress{.host = "127.0.0.1", .port = 0}},
      {"localhost:65535", ListenAddress{.host = "localhost", .port = 65535}},
      {"[::1]:7081", ListenAddress{.host = "::1", .port = 7081}},
      {"6080", std::nullopt},
      {"::1:7081", std::nullopt},
      {":65536", std::nullopt},
      {":", std::nullopt},
      {":+80", std::nullopt},
      {"[]:80", ListenAddress{.port = 80}},
      // Brackets only around the whole host, as Go's net package takes them.
      {"[%:80", std::nullopt},
      {"[::1]]:80", std::nullopt},
      {"[::1]x:80", std::nullopt},
      {"[a:b]", std::nullopt},
      {"[[::1]]:80", std::nullopt},
      {"a]:80", std::nullopt},
      {"a[b:80", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = ParseListenAddress(c.text);
    EXPECT_EQ(parsed.ok(), c.address.has_value()) << c.text;
    // The check above does not stop the test, so both sides are tested again before they are read.
    if (parsed && c.address) {
      EXPECT_EQ(*parsed, *c.address) << c.text;
    }
  }
}

}  // namespace
}  // namespace velka::http
