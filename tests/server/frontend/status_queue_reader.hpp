#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/frontend/hub.hpp"

namespace velka::frontend::testing {

// The types of the messages a reader of the queue takes before its end
// ("end"), or before it would wait ("...", and the reader gives up).
inline std::vector<std::string> TakeStatusMessages(const std::shared_ptr<StatusQueue>& queue) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::cancellation_signal giveUp;
  std::vector<std::string> taken;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto event = co_await queue->AsyncReceive(
              asio::bind_cancellation_slot(giveUp.slot(), asio::use_awaitable));
          if (!event) {
            taken.push_back("end");
            co_return;
          }
          taken.push_back(event->Type);
        }
      },
      [](std::exception_ptr) {});
  io.poll();
  if (taken.empty() || taken.back() != "end") {
    taken.push_back("...");
    giveUp.emit(asio::cancellation_type::terminal);
    io.run();
  }
  return taken;
}

}  // namespace velka::frontend::testing
