/*
 * Makes a short-lived certificate authority with the openssl tool, runs a TLS WebSocket server
 * that records the requests it answers, and provides a client for plain and TLS connections. The
 * server's constructor loads the certificate and key, so make_test_pki must have succeeded first.
 * One thread accepts and each connection gets a blocking thread of its own; they share the record
 * of handshakes under a mutex. The server's destructor waits for every session, so a client that
 * stays connected holds it up. The client keeps one of two stream types and reaches it through a
 * common helper.
 */
#include <utility>  // before Asio on GCC 12

#include "support/ws_echo.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>

#include "platform/process/process.hpp"

namespace vorn::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// `args` must not be empty, since its first entry, the subcommand, names the failed step in the
// error. The tool's own standard error follows it.
Result<void> run_openssl(const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto out = platform::run_and_collect(o);
  if (!out) return err(out.error());
  if (!out->status.success()) return errf("openssl {}: {}", args.front(), out->stderr_bytes);
  return {};
}

// Makes a copy, because the view points into the request's storage while the handshake record
// outlives the request.
std::string sv(beast::string_view s) { return std::string(s.data(), s.size()); }

}  // namespace

// The order matters: the authority's key and certificate, then the server's key and signing
// request, then the signature that needs both. The authority's key, the request and the extension
// file stay in `dir` as well.
Result<TestPki> make_test_pki(const std::filesystem::path& dir) {
  TestPki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = (dir / "ca.key").string();
  const auto csr = (dir / "server.csr").string();
  const auto ext = dir / "server.ext";
  {
    FILE* f = std::fopen(ext.c_str(), "w");
    if (!f) return err("cannot write server.ext");
    // The names are given in a file at signing time because the signing request made below carries
    // just a subject.
    std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n", f);
    // Closing flushes the text, which the openssl process reads later from disk.
    std::fclose(f);
  }
  // "-nodes" leaves the key unencrypted, so the tool does not stop to ask for a passphrase.
  if (auto r = run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", ca_key, "-out", p.ca_cert.string(), "-days", "2", "-subj",
                            "/CN=Vorn Test CA"});
      !r) {
    return err(r.error());
  }
  if (auto r = run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                            p.server_key.string(), "-out", csr, "-subj", "/CN=localhost"});
      !r) {
    return err(r.error());
  }
  if (auto r = run_openssl({"x509", "-req", "-in", csr, "-CA", p.ca_cert.string(), "-CAkey", ca_key,
                            "-CAcreateserial", "-out", p.server_cert.string(), "-days", "2", "-extfile",
                            ext.string()});
      !r) {
    return err(r.error());
  }
  return p;
}

// ---- server -------------------------------------------------------------------

struct TlsWsEchoServer::Impl {
  // Needed to construct the sockets; all server calls block, so it is never run.
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;
  // Set before the acceptor is shut down, so the accept thread finds it true when it wakes.
  std::atomic<bool> stopping{false};
  // Raised when a session starts and lowered once on each way out: the two early returns and the
  // common end, which exceptions also reach.
  std::atomic<int> sessions{0};
  // Guards `seen` and `threads`.
  mutable std::mutex mutex;
  std::vector<SeenHandshake> seen;
  // Finished sessions stay here too, until the destructor joins them.
  std::vector<std::thread> threads;

  void record(SeenHandshake h) {
    std::lock_guard<std::mutex> l(mutex);
    seen.push_back(std::move(h));
  }

  // Reads the HTTP request itself before any upgrade, so the path can choose a redirect, a bare
  // status or a WebSocket. Any exception ends the session quietly; a client that rejects the
  // certificate fails in the TLS handshake and leaves no record.
  void session(tcp::socket socket) {
    sessions.fetch_add(1);
    try {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
      stream.handshake(ssl::stream_base::server);
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req);
      SeenHandshake h;
      h.target = sv(req.target());
      h.host = sv(req[http::field::host]);
      // Left unset when the header is missing, which keeps "no Origin" apart from an empty one.
      if (req.count(http::field::origin) > 0) h.origin = sv(req[http::field::origin]);
      const std::string& target = h.target;
      auto answer = [&](http::status status, const std::string& location) {
        http::response<http::string_body> res{status, 11};
        if (!location.empty()) res.set(http::field::location, location);
        res.set(http::field::connection, "close");
        res.prepare_payload();
        http::write(stream, res);
      };
      if (target.starts_with("/redirect/")) {
        // The prefix has 10 characters, so "/redirect/3" gives 3 and points to /redirect/2. At 0
        // the code falls through to the upgrade, so a client that follows them all leaves four
        // records.
        const int n = std::stoi(target.substr(10));
        if (n > 0) {
          record(h);
          answer(http::status::found, fmt::format("/redirect/{}", n - 1));
          sessions.fetch_sub(1);
          return;
        }
      } else if (target.starts_with("/status/")) {
        record(h);
        // The number starts after the 8 characters of the prefix and stoi stops at the first
        // non-digit, so "/status/401?token=abc" gives 401.
        answer(static_cast<http::status>(std::stoi(target.substr(8))), "");
        sessions.fetch_sub(1);
        return;
      }
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(stream));
      // The request is already off the stream, so it is handed over; a plain accept would wait for
      // another one.
      ws.accept(req);
      h.upgraded = true;
      // Recorded after the acceptance was sent, so a client can be connected a moment before its
      // record appears. An echoed message proves that the record is there.
      record(h);
      if (target == "/server-close") {
        ws.close(websocket::close_code::normal);
      } else if (target == "/server-close-abrupt") {
        // A Close frame (code 1000), then the TCP connection ends without
        // TLS close_notify, as many servers end a WebSocket.
        net::write(ws.next_layer(), net::buffer(std::string("\x88\x02\x03\xe8", 4)));
        beast::error_code ignored;
        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close(ignored);
      } else {
        for (;;) {
          // A new buffer for each message, as read appends and would otherwise send earlier
          // messages back again.
          beast::flat_buffer message;
          beast::error_code ec;
          ws.read(message, ec);
          // A Close from the client also ends the loop here, after Beast has answered it.
          if (ec) break;
          // The answer takes the kind, text or binary, of the message just read.
          ws.text(ws.got_text());
          ws.write(message.data(), ec);
          if (ec) break;
        }
      }
    } catch (...) {
    }
    sessions.fetch_sub(1);
  }
};

TlsWsEchoServer::TlsWsEchoServer(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(pki.server_cert.string());
  impl_->tls.use_private_key_file(pki.server_key.string(), ssl::context::pem);
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Started last, when the acceptor already listens. The raw pointer stays valid because the
  // destructor joins this thread before `impl_` goes.
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl->ioc);
      impl->acceptor.accept(socket, ec);
      // Tested before the error, because shutting the acceptor down makes accept fail and
      // `continue` would loop.
      if (impl->stopping.load()) return;
      if (ec) continue;
      std::lock_guard<std::mutex> l(impl->mutex);
      impl->threads.emplace_back([impl, s = std::move(socket)]() mutable { impl->session(std::move(s)); });
    }
  });
}

// The shutdown wakes the blocked accept, and the acceptor is closed after the join so that the
// thread is no longer using it. From then on no session thread can be added, so the swap below
// takes them all.
TlsWsEchoServer::~TlsWsEchoServer() {
  impl_->stopping.store(true);
  beast::error_code ec;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    // The threads are joined outside this lock, since a running session needs the same mutex to
    // record its handshake and the join would otherwise deadlock.
    std::lock_guard<std::mutex> l(impl_->mutex);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t TlsWsEchoServer::port() const { return impl_->acceptor.local_endpoint().port(); }

// Answers a copy, so the caller can walk through it while sessions add more.
std::vector<SeenHandshake> TlsWsEchoServer::seen() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->seen;
}

// A connection counts from the moment its thread runs, so one just accepted may not show yet.
int TlsWsEchoServer::open_sessions() const { return impl_->sessions.load(); }

// ---- client -----------------------------------------------------------------

struct WsClient::Impl {
  // Declared before the streams, so it is destroyed after them.
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  // A successful connect fills exactly one of `plain` and `secure`; fd and with take `secure`
  // whenever `plain` is empty.
  std::optional<websocket::stream<tcp::socket>> plain;
  std::optional<websocket::stream<beast::ssl_stream<tcp::socket>>> secure;

  int fd() {
    return plain ? plain->next_layer().native_handle() : beast::get_lowest_layer(*secure).native_handle();
  }
  // The generic lambda is compiled for both stream types, so its body must suit both and give the
  // same result type.
  template <class F>
  auto with(F&& f) {
    return plain ? f(*plain) : f(*secure);
  }
};

// Defined here because deleting `impl_` needs the complete Impl. A default-made or moved-from
// client has none, so send, read and close need a client that came from connect.
WsClient::WsClient() = default;
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

Result<WsClient> WsClient::connect(std::uint16_t port, const std::string& target, std::optional<std::string> origin,
                                   std::optional<std::filesystem::path> tls_ca) {
  WsClient c;
  c.impl_ = std::make_unique<Impl>();
  Impl& i = *c.impl_;
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  // Holds `origin` by value, because the stream keeps the decorator after this function returns.
  auto decorate = [origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  };
  websocket::response_type res;
  const std::string host = tls_ca ? "localhost" : fmt::format("127.0.0.1:{}", port);
  if (tls_ca) {
    i.tls.load_verify_file(tls_ca->string());
    i.tls.set_verify_mode(ssl::verify_peer);
    i.secure.emplace(i.ioc, i.tls);
    beast::get_lowest_layer(*i.secure).connect(ep, ec);
    if (ec) return err(ec.message());
    beast::get_lowest_layer(*i.secure).set_option(tcp::no_delay(true), ec);
    SSL_set_tlsext_host_name(i.secure->next_layer().native_handle(), "localhost");
    // verify_peer checks the chain up to the authority; this adds the check that the certificate
    // is for this host.
    i.secure->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    i.secure->next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return err(ec.message());
    i.secure->set_option(websocket::stream_base::decorator(decorate));
    i.secure->async_handshake(res, host, target, [&ec](beast::error_code e) { ec = e; });
    // Returns when the handshake handler has run, so `ec` and `res` are final below and the
    // handler's reference to the local `ec` is no longer used.
    i.ioc.run();
    i.ioc.restart();
  } else {
    i.plain.emplace(i.ioc);
    i.plain->next_layer().connect(ep, ec);
    if (ec) return err(ec.message());
    i.plain->next_layer().set_option(tcp::no_delay(true), ec);
    i.plain->set_option(websocket::stream_base::decorator(decorate));
    // The asynchronous form keeps the answer of a declined handshake.
    i.plain->async_handshake(res, host, target, [&ec](beast::error_code e) { ec = e; });
    i.ioc.run();
    i.ioc.restart();
  }
  // Comes before the general check so that the caller gets the status: an answer of 403 becomes
  // "HTTP 403".
  if (ec == websocket::error::upgrade_declined) return errf("HTTP {}", res.result_int());
  if (ec) return err(ec.message());
  return c;
}

Result<void> WsClient::send(const std::string& data, bool binary) {
  beast::error_code ec;
  impl_->with([&](auto& ws) {
    ws.binary(binary);
    ws.write(net::buffer(data), ec);
    return 0;
  });
  if (ec) return err(ec.message());
  return {};
}

Result<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(impl_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool text = false;
  impl_->with([&](auto& ws) {
    ws.read(buffer, ec);
    text = ws.got_text();
    return 0;
  });
  // A Close from the peer gets this fixed text, while a connection that just drops reports its own
  // error, so tests can tell them apart.
  if (ec == websocket::error::closed) return err("closed");
  if (ec) return err(ec.message());
  return WsMessage{beast::buffers_to_string(buffer.data()), !text};
}

Result<void> WsClient::close() {
  beast::error_code ec;
  impl_->with([&](auto& ws) {
    ws.close(websocket::close_code::normal, ec);
    return 0;
  });
  // Beast's close waits for the answering Close.
  if (ec) return err(ec.message());
  return {};
}

}  // namespace vorn::test
