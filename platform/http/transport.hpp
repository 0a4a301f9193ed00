#pragma once

#include <cstddef>
#include <tuple>

#include <boost/system/error_code.hpp>

namespace velka::http {

// The byte streams a connection is served over: plain TCP (PlainTransport)
// or TLS on TCP (TlsTransport). Both offer the same few operations, all to be
// used on the socket's executor:
//   kTls                         whether the bytes travel encrypted
//   Socket()                     the TCP socket (to cancel, shut down, close)
//   ReadSome(buffer)             awaitable (error, bytes)
//   StartReadSome(buffer, h)     the same with a completion handler h(error, bytes)
//   WriteNow(head, body, error)  writes what the socket takes at once and drops
//                                it from the parts; true when nothing is left
//                                (or an error ended it), else call Write
//   Write(head, body)            awaitable error, once both went out in full

using ReadResult = std::tuple<boost::system::error_code, size_t>;

}  // namespace velka::http
