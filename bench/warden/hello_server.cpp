// The floor of the runner daemon benchmark: the smallest Boost.Beast server
// built the way the daemon's is (one thread, asynchronous, keep-alive), which
// answers every request with 200 and "hello".
//
//   bench_warden_hello PORT     (prints "ready" once it listens on 127.0.0.1:PORT)
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A session owns itself through its handlers: each pending operation captures a shared_ptr, and a
// handler that returns without starting another drops the last one, which closes the socket. Reads
// and writes alternate, so the message members are never replaced while an operation uses them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  void read() {
    // Cleared so that nothing of the previous request carries over; buffer_ is kept, as it may
    // already hold bytes of the next one.
    request_ = {};
    http::async_read(socket_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->answer();
    });
  }

 private:
  void answer() {
    response_ = {};
    response_.version(request_.version());
    response_.result(http::status::ok);
    response_.set(http::field::content_type, "text/plain");
    response_.body() = "hello";
    response_.keep_alive(request_.keep_alive());
    // Sets Content-Length from the body, here 5, which tells a kept-alive client where the answer
    // ends.
    response_.prepare_payload();
    http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->response_.keep_alive()) return;
      self->read();
    });
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

// Queues itself again after failures too, and holds the acceptor by reference, so the acceptor
// must outlive ioc.run().
void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket))->read();
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_warden_hello PORT\n");
    return 2;
  }
  net::io_context ioc{1};
  tcp::acceptor acceptor(ioc, {net::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(std::atoi(argv[1]))});
  // Must come before run(), which returns at once when no work is pending.
  accept(acceptor);
  std::printf("ready\n");
  std::fflush(stdout);
  ioc.run();
}
