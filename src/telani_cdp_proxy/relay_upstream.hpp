#pragma once
// The relay's upstream side: a secure WebSocket to the remote service.
// Included by relay_upstream.cpp and relay_pump.cpp only.
#include "telani_cdp_proxy/relay_beast.hpp"

#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace vorn::telani_cdp_proxy::detail {

namespace ssl = boost::asio::ssl;

using UpstreamStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Opens the upstream WebSocket, following at most MAX_REDIRECTS redirects.
Result<std::unique_ptr<UpstreamStream>> connect_upstream(net::io_context& ioc, ssl::context& tls, Endpoint endpoint);

}  // namespace vorn::telani_cdp_proxy::detail
