// The one file of the daemon that includes Boost.Beast (a Beast translation
// unit takes half a minute to compile: it stays behind http_server.hpp).
//
// One thread runs everything: accepting, reading, the handler and writing.
// Each connection first reads its whole request head up to the blank line
// into its buffer, where a copy is kept as sent (Beast trims trailing blanks
// off header values, and the handler must see them); Beast then parses the
// request from the same buffer (method, target, framing, body). The gate sees
// the head before any of the body is read. Every wait of a connection has a
// deadline (one timer per connection), and the open connections are counted
// against a cap that the descriptor limit lowers.
#include "bin/vorn-warden/http_server.hpp"

#include <utility>  // before Asio on GCC 12

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <list>
#include <string_view>

#include "bin/vorn-warden/support.hpp"

namespace vorn::warden {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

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

class HttpConnection;

struct HttpServer::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  HttpHandler handler;
  HttpGate gate;
  HttpLimits limits;
  std::size_t max_open = 1;  // the cap, descriptor limit included
  std::list<std::shared_ptr<HttpConnection>> open;  // every connection being served
  std::atomic<std::size_t> open_count{0};

  void accept();
  // Room for one more connection: false when every open one is busy.
  bool make_room();
};

namespace {

using Clock = std::chrono::steady_clock;

// The descriptors the daemon keeps for itself besides its connections
// (standard streams, the listener, the lock file, the event loop's own).
constexpr std::size_t kReservedDescriptors = 16;

std::size_t descriptor_room(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t room = soft > kReservedDescriptors + 1 ? soft - kReservedDescriptors : 1;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

}  // namespace

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, HttpServer::Impl& server)
      : socket_(std::move(socket)), server_(server), timer_(socket_.get_executor()), buffer_(kMaxHead + server.limits.max_body) {}

  void start(std::list<std::shared_ptr<HttpConnection>>::iterator self) {
    self_ = self;
    read_head();
  }

  // Waiting for a request head (idle or part-way through one), and since when.
  bool waiting_for_head() const { return waiting_; }
  Clock::time_point waiting_since() const { return waiting_since_; }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    // Let go of the server's hold; pending handlers keep this alive until
    // they have run.
    server_.open.erase(self_);
    server_.open_count.store(server_.open.size());
  }

 private:
  void arm(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;  // re-armed or cancelled
      if (auto self = weak.lock()) self->close();
    });
  }

  // Reads until the buffer holds a whole head (it may already, after a
  // pipelined request). Until the first byte the idle limit runs; from the
  // first byte the head limit.
  void read_head() {
    if (closed_) return;
    const std::string_view buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (auto end = buffered.find("\r\n\r\n"); end != std::string_view::npos) return on_head(end + 4);
    if (buffer_.size() >= kMaxHead) return close();
    if (!waiting_) {
      waiting_ = true;
      waiting_since_ = Clock::now();
      head_started_ = false;
    }
    if (buffer_.size() == 0) {
      arm(waiting_since_ + server_.limits.idle);
    } else if (!head_started_) {
      head_started_ = true;
      arm(Clock::now() + server_.limits.head);
    }
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void on_head(std::size_t head_size) {
    waiting_ = false;
    raw_head_.assign(static_cast<const char*>(buffer_.data().data()), head_size);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
    // No limit while the head is parsed: an announced length is judged
    // after the gate (a request refused there gets its 401, not a 413).
    // (Not boost::none: Boost 1.74 compares a length with an empty limit as
    // exceeding it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The head is in the buffer already: this reads nothing from the socket.
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (closed_) return;
    if (ec) return close();
    auto& msg = parser_->get();
    HttpRequest head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.headers = raw_headers(raw_head_);
    // The gate decides before a byte of the body is read.
    if (server_.gate) {
      std::optional<HttpResponse> refused;
      try {
        refused = server_.gate(head);
      } catch (...) {
        return close();
      }
      if (refused) return answer(std::move(*refused), msg.version(), false);
    }
    if (const auto length = parser_->content_length(); length && *length > server_.limits.max_body) {
      return answer(HttpResponse{413, std::nullopt, {}}, msg.version(), false);
    }
    parser_->body_limit(server_.limits.max_body);
    arm(Clock::now() + server_.limits.body);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this(), head = std::move(head)](
                                                     beast::error_code ec2, std::size_t) mutable {
      self->on_request(ec2, std::move(head));
    });
  }

  void on_request(beast::error_code ec, HttpRequest request) {
    if (closed_) return;
    auto& msg = parser_->get();
    if (ec == http::error::body_limit) return answer(HttpResponse{413, std::nullopt, {}}, msg.version(), false);
    if (ec) return close();
    request.body = std::move(msg.body());
    HttpResponse reply;
    try {
      reply = server_.handler(request);
    } catch (...) {
      return close();
    }
    answer(std::move(reply), msg.version(), msg.keep_alive());
  }

  void answer(HttpResponse reply, unsigned version, bool keep_alive) {
    response_ = {};
    response_.version(version);
    response_.result(reply.status);
    if (reply.content_type) response_.set(http::field::content_type, *reply.content_type);
    response_.body() = std::move(reply.body);
    response_.keep_alive(keep_alive);
    response_.prepare_payload();
    arm(Clock::now() + server_.limits.body);
    http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
      // A client that went away changes nothing.
      if (ec2 || !self->response_.keep_alive()) return self->close();
      self->read_head();
    });
  }

  tcp::socket socket_;
  HttpServer::Impl& server_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string raw_head_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::list<std::shared_ptr<HttpConnection>>::iterator self_;
  bool closed_ = false;
  bool waiting_ = false;
  bool head_started_ = false;
  Clock::time_point waiting_since_{};
};

bool HttpServer::Impl::make_room() {
  if (open.size() < max_open) return true;
  // The connection that has waited longest for a request head goes: one
  // that is answering a request is never cut short.
  std::shared_ptr<HttpConnection> oldest;
  for (const auto& s : open) {
    if (s->waiting_for_head() && (!oldest || s->waiting_since() < oldest->waiting_since())) oldest = s;
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      if (make_room()) {
        auto session = std::make_shared<HttpConnection>(std::move(socket), *this);
        open.push_back(session);
        open_count.store(open.size());
        session->start(std::prev(open.end()));
      } else {
        beast::error_code ignored;
        socket.close(ignored);
      }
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
                                                            std::string& error, HttpLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->max_open = descriptor_room(limits.max_connections);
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

void HttpServer::serve(HttpHandler handler, HttpGate gate) {
  impl_->handler = std::move(handler);
  impl_->gate = std::move(gate);
  impl_->accept();
  impl_->ioc.run();
}

void HttpServer::stop() { impl_->ioc.stop(); }

std::size_t HttpServer::open_connections() const { return impl_->open_count.load(); }

}  // namespace vorn::warden
