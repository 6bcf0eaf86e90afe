// The one file of the daemon that includes Boost.Beast (a Beast translation
// unit takes half a minute to compile: it stays behind http_server.hpp).
//
// One thread runs everything: accepting, reading, the handler and writing.
// Each connection first reads its whole request head up to the blank line
// into its buffer, where a copy is kept as sent (Beast trims trailing blanks
// off header values, and the handler must see them); Beast then parses the
// request from the same buffer (method, target, framing, body).
#include "bin/vorn-warden/http_server.hpp"

#include <utility>  // before Asio on GCC 12

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string_view>

#include "bin/vorn-warden/support.hpp"

namespace vorn::warden {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;

std::string error_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// Accept failures that concern one connection or a passing shortage: the
// listener itself is fine, so accepting goes on after a short pause.
bool transient_accept_error(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The header lines of a raw request head (request line first, blank line
// last), names as written, values without the blanks after the colon.
std::vector<HttpHeader> raw_headers(std::string_view head) {
  std::vector<HttpHeader> out;
  std::size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return out;
  pos += 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t')) {
      // An obsolete folded continuation of the previous value.
      if (!out.empty()) {
        std::size_t s = line.find_first_not_of(" \t");
        if (s != std::string_view::npos) {
          out.back().value += ' ';
          out.back().value.append(line.substr(s));
        }
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    std::size_t s = value.find_first_not_of(" \t");
    value = s == std::string_view::npos ? std::string_view() : value.substr(s);
    out.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return out;
}

}  // namespace

struct HttpServer::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  HttpHandler handler;

  void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server)
      : socket_(std::move(socket)), server_(server), buffer_(kMaxHead + kMaxBody) {}

  void start() { read_head(); }

 private:
  // Reads until the buffer holds a whole head (it may already, after a
  // pipelined request).
  void read_head() {
    const std::string_view buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (auto end = buffered.find("\r\n\r\n"); end != std::string_view::npos) return on_head(end + 4);
    if (buffer_.size() >= kMaxHead) return close();
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  void on_head(std::size_t head_size) {
    raw_head_.assign(static_cast<const char*>(buffer_.data().data()), head_size);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
    parser_->body_limit(kMaxBody);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    if (ec) return close();
    auto& msg = parser_->get();
    HttpRequest request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    request.headers = raw_headers(raw_head_);
    request.body = std::move(msg.body());
    HttpResponse answer;
    try {
      answer = server_.handler(request);
    } catch (...) {
      return close();
    }
    response_ = {};
    response_.version(msg.version());
    response_.result(answer.status);
    if (answer.content_type) response_.set(http::field::content_type, *answer.content_type);
    response_.body() = std::move(answer.body);
    response_.keep_alive(msg.keep_alive());
    response_.prepare_payload();
    http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
      // A client that went away changes nothing.
      if (ec2 || !self->response_.keep_alive()) return self->close();
      self->read_head();
    });
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::string raw_head_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      std::make_shared<Session>(std::move(socket), *this)->start();
      accept();
      return;
    }
    if (ec == net::error::operation_aborted) return;
    if (transient_accept_error(ec)) {
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    // The listener failed: serving ends.
    ioc.stop();
  });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::optional<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& host, std::uint16_t port,
                                                            std::string& error) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto address = net::ip::make_address_v4(host, ec);
  if (ec) {
    error = error_text(ec);
    return std::nullopt;
  }
  tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted daemon bind while connections of the last one linger
  // in TIME_WAIT; a port another socket listens on still refuses.
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = error_text(ec);
    return std::nullopt;
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::serve(HttpHandler handler) {
  impl_->handler = std::move(handler);
  impl_->accept();
  impl_->ioc.run();
}

void HttpServer::stop() { impl_->ioc.stop(); }

}  // namespace vorn::warden
