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

// Checks the local handshake whose head the listener read (`head`) and
// accepts it on `local` (its socket connected): the upstream path and query.
// A connection slot is taken only once the secret and the Origin passed; the
// caller gives it back when the connection ends. A refused handshake is
// answered with its status before the error is returned.
Result<std::string> accept_local(LocalStream& local, std::string head, const RelayConfig& config);

}  // namespace vorn::telani_cdp_proxy::detail
