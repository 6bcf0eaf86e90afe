// The local side of a relayed connection: the WebSocket handshake of the
// application's page, checked before it is accepted.
#include "telani_cdp_proxy/relay_beast.hpp"

#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace vorn::telani_cdp_proxy::detail {

namespace http = boost::beast::http;

namespace {

// Answers a refused handshake with `status` and the reason.
void refuse(tcp::socket& socket, http::status status, const std::string& reason) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::connection, "close");
  res.set(http::field::content_type, "text/plain");
  res.body() = reason;
  res.prepare_payload();
  beast::error_code ignored;
  http::write(socket, res, ignored);
}

}  // namespace

Result<std::string> accept_local(LocalStream& local, std::string head, const RelayConfig& config) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  auto room = buffer.prepare(head.size());
  std::memcpy(room.data(), head.data(), head.size());
  buffer.commit(head.size());
  // The whole head is in the buffer: this reads nothing from the socket. A
  // handshake has no body, so none is ever waited for.
  http::request_parser<http::empty_body> parser;
  http::read_header(local.next_layer(), buffer, parser, ec);
  if (ec) return errf("local accept: {}", ec.message());
  const auto& request = parser.get();
  if (!parser.is_done() || !websocket::is_upgrade(request)) {
    refuse(local.next_layer(), http::status::upgrade_required, "a WebSocket handshake is required");
    return err("local accept: not a WebSocket handshake");
  }
  if (request.count(http::field::origin) > 0) {
    const std::string origin(request[http::field::origin]);
    bool allowed = request.count(http::field::origin) == 1;
    if (allowed) {
      allowed = false;
      for (const auto& o : config.allowed_origins) allowed = allowed || o == origin;
    }
    if (!allowed) {
      refuse(local.next_layer(), http::status::forbidden, "origin not allowed");
      return err("local accept: origin not allowed");
    }
  }
  auto target = upstream_target(std::string_view(request.target().data(), request.target().size()), config.secret);
  if (!target) {
    refuse(local.next_layer(), http::status::forbidden, "unknown path");
    return err("local accept: the path does not start with the relay's secret");
  }
  if (!take_slot(config.max_connections)) {
    refuse(local.next_layer(), http::status::service_unavailable, "too many connections");
    return errf("local accept: more than {} connections", config.max_connections);
  }
  local.accept(request, ec);
  if (ec) {
    release_slot();
    return errf("local accept: {}", ec.message());
  }
  return std::move(*target);
}

}  // namespace vorn::telani_cdp_proxy::detail
