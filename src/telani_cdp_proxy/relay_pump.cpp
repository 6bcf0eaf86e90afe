// One relayed connection: the local handshake, the upstream connection, then
// the pump that copies messages both ways until either side ends.
#include "telani_cdp_proxy/relay_upstream.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>

namespace vorn::telani_cdp_proxy {

namespace {

using namespace detail;

// Copies messages both ways on one thread, each direction a read followed by
// a write to the other side; both reads wait at once. A Close from either
// side is passed on as a Close without code or reason and ends the relay.
class Pump {
 public:
  Pump(LocalStream& local, UpstreamStream& upstream) : local_(local), upstream_(upstream) {
    // A Close frame that arrived: whatever the transport does after it (a
    // peer that drops the connection without TLS close_notify, or before it
    // reads our answer) is the end of a closed connection, not a failure.
    local_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) local_close_seen_ = true;
    });
    upstream_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) upstream_close_seen_ = true;
    });
  }

  Result<void> run(net::io_context& ioc) {
    read_local();
    read_upstream();
    ioc.run();
    if (failure_) return err(*failure_);
    return {};
  }

 private:
  void finish(std::optional<std::string> failure = std::nullopt) {
    if (done_) return;
    done_ = true;
    failure_ = std::move(failure);
    // Shut down, not closed: the descriptors stay ours (and known to
    // stop_relays) until the connection's sockets are destroyed.
    beast::error_code ignored;
    beast::get_lowest_layer(local_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(local_).cancel(ignored);
    beast::get_lowest_layer(upstream_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(upstream_).cancel(ignored);
  }

  template <class From, class To>
  void on_read(From& from, To& to, beast::flat_buffer& buffer, beast::error_code ec, const char* read_what,
               const char* send_what, void (Pump::*again)(), bool close_seen) {
    if (done_) return;
    if (closing_) {
      // The answer to the Close passed on (or the end of that side).
      if (ec) finish();
      return;
    }
    if (ec == websocket::error::closed || (ec && close_seen)) {
      // The Close was answered to its sender; pass one on without code or
      // reason, then end whatever becomes of it.
      closing_ = true;
      to.async_close(websocket::close_reason{}, [this](beast::error_code) { finish(); });
      return;
    }
    if (ec) {
      finish(fmt::format("{}: {}", read_what, ec.message()));
      return;
    }
    to.text(from.got_text());
    to.async_write(buffer.data(), [this, &buffer, send_what, again](beast::error_code wec, std::size_t) {
      if (done_ || closing_) return;
      if (wec) {
        finish(fmt::format("{}: {}", send_what, wec.message()));
        return;
      }
      buffer.consume(buffer.size());
      (this->*again)();
    });
  }

  void read_local() {
    local_.async_read(local_buffer_, [this](beast::error_code ec, std::size_t) {
      on_read(local_, upstream_, local_buffer_, ec, "local read", "upstream send", &Pump::read_local, local_close_seen_);
    });
  }

  void read_upstream() {
    upstream_.async_read(upstream_buffer_, [this](beast::error_code ec, std::size_t) {
      on_read(upstream_, local_, upstream_buffer_, ec, "upstream read", "local send", &Pump::read_upstream,
              upstream_close_seen_);
    });
  }

  LocalStream& local_;
  UpstreamStream& upstream_;
  beast::flat_buffer local_buffer_;
  beast::flat_buffer upstream_buffer_;
  bool done_ = false;
  bool closing_ = false;
  bool local_close_seen_ = false;
  bool upstream_close_seen_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

// Gives the connection's slot back when the connection ends.
struct SlotRelease {
  ~SlotRelease() { release_slot(); }
};

Result<void> relay_cdp_connection(int fd, std::string head, const RelayConfig& config) {
  net::io_context ioc;
  LocalStream local(ioc);
  beast::error_code ec;
  local.next_layer().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return errf("local accept: {}", ec.message());
  }

  // The local handshake, checked before it is accepted (and a slot taken).
  auto target = accept_local(local, std::move(head), config);
  if (!target) return err(target.error());
  SlotRelease slot;
  TrackedSocket tracked_local(local.next_layer().native_handle());

  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths(ec);
  if (config.extra_ca_file) {
    beast::error_code ca_ec;
    tls.load_verify_file(config.extra_ca_file->string(), ca_ec);
    if (ca_ec) return errf("upstream connect: {}", ca_ec.message());
  }
  tls.set_verify_mode(ssl::verify_peer);
  if (config.service_host.empty()) return err("upstream request: no service host");
  auto upstream = connect_upstream(ioc, tls, Endpoint{config.service_host, config.service_port, std::move(*target)});
  if (!upstream) return err(upstream.error());
  TrackedSocket tracked_upstream(beast::get_lowest_layer(**upstream).native_handle());

  // CDP is request and answer: no small message waits for Nagle's timer.
  beast::get_lowest_layer(**upstream).set_option(tcp::no_delay(true), ec);
  local.next_layer().set_option(tcp::no_delay(true), ec);
  (*upstream)->set_option(websocket::stream_base::timeout{
      std::chrono::seconds(30), websocket::stream_base::none(), false});
  local.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  Pump pump(local, **upstream);
  return pump.run(ioc);
}

}  // namespace vorn::telani_cdp_proxy
