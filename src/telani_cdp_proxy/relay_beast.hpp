#pragma once
// The relay's Boost.Beast side, split along its seams so that no one
// translation unit instantiates all of it: the local handshake
// (relay_local.cpp), the upstream TLS connection (relay_upstream.cpp) and the
// pump with the connection that ties them together (relay_pump.cpp).
// Included by those files only: Beast and Asio never reach a public header.
#include <utility>  // before Asio on GCC 12

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/result.hpp"
#include "telani_cdp_proxy/relay.hpp"
#include "telani_cdp_proxy/relay_parts.hpp"

namespace vorn::telani_cdp_proxy::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

using LocalStream = websocket::stream<tcp::socket>;

// Reads the local handshake on `local` (its socket connected), checks it and
// accepts it: the upstream path and query. A refused handshake is answered
// with its status before the error is returned.
Result<std::string> accept_local(LocalStream& local, const RelayConfig& config);

}  // namespace vorn::telani_cdp_proxy::detail
