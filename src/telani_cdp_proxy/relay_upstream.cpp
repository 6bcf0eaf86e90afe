// The upstream side of a relayed connection: TLS to the remote service and
// its WebSocket handshake, following redirects.
#include "telani_cdp_proxy/relay_upstream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>

namespace vorn::telani_cdp_proxy::detail {

namespace http = boost::beast::http;

// Resolving, connecting and the TLS handshake block the calling thread; only the WebSocket
// handshake runs through `ioc`, so no other work may be pending on it here. Each redirect
// overwrites `endpoint` and starts again with a new stream, the old one being destroyed with its
// socket.
Result<std::unique_ptr<UpstreamStream>> connect_upstream(net::io_context& ioc, ssl::context& tls,
                                                         Endpoint endpoint) {
  for (int redirects = 0;; ++redirects) {
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec) return errf("upstream connect: {}", ec.message());
    auto ws = std::make_unique<UpstreamStream>(ioc, tls);
    net::connect(beast::get_lowest_layer(*ws), found, ec);
    if (ec) return errf("upstream connect: {}", ec.message());
    // The server name travels in the first TLS message, so it must be set before the handshake.
    // This call reports failure by its return value and leaves `ec` alone.
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), endpoint.host.c_str())) {
      return errf("upstream connect: {}", "cannot set the TLS server name");
    }
    // Ties the certificate to this hop's host; after a redirect the new host is the one checked.
    ws->next_layer().set_verify_callback(ssl::host_name_verification(endpoint.host));
    ws->next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return errf("upstream connect: {}", ec.message());
    // The decorator lives on in the returned stream, so it holds its own copy of the host.
    const std::string host = endpoint.host;
    ws->set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
      // Nothing of the local request goes on; the service sees its own host.
      req.erase(http::field::origin);
      req.set(http::field::host, host);
    }));
    // The asynchronous form hands back the answer of a declined handshake
    // too (the redirect's Location, the status).
    websocket::response_type response;
    ws->async_handshake(response, endpoint.host, endpoint.target, [&ec](beast::error_code e) { ec = e; });
    ioc.run();
    // A run that is out of work leaves the context stopped; without the restart the next hop's
    // run, or the pump's, would return at once.
    ioc.restart();
    if (!ec) return ws;
    const unsigned status = response.result_int();
    if (ec == websocket::error::upgrade_declined && status / 100 == 3 &&
        response.find(http::field::location) != response.end()) {
      // `redirects` counts those already followed: at 0, 1 and 2 the next is taken, at 3 a fourth
      // is refused.
      if (redirects + 1 > MAX_REDIRECTS) return errf("upstream connect: more than {} redirects", MAX_REDIRECTS);
      const auto location = response[http::field::location];
      auto next = redirect_endpoint(std::string_view(location.data(), location.size()), endpoint);
      if (!next) return err("upstream connect: redirect to an unsupported location");
      endpoint = std::move(*next);
      continue;
    }
    if (ec == websocket::error::upgrade_declined && status != 0) {
      return errf("upstream connect: {} (HTTP {})", ec.message(), status);
    }
    return errf("upstream connect: {}", ec.message());
  }
}

}  // namespace vorn::telani_cdp_proxy::detail
