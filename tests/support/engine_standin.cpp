/*
 * Serves canned answers from an httplib server on a thread of its own and records what it was
 * asked. The constructor registers the routes, binds a port and returns once the server is
 * running; if binding fails, no thread is started and the port stays 0. Each handler passes
 * through keep(), which stores the request and checks the token before an answer is built.
 * Handlers and the reading methods share one request list under a mutex. For a handed-over
 * listening socket, relay threads carry raw bytes between its connections and the server's inner
 * port.
 */
#include "support/engine_standin.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <httplib.h>

namespace vorn::test {

struct EngineStandin::Impl {
  Options options;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<StandinRequest> requests;

  // Returns false once the 401 answer is written, and the handler must then leave the response
  // alone. Refused requests are stored too, so they show up in count().
  bool keep(const httplib::Request& req, httplib::Response& res) {
    StandinRequest r;
    r.method = req.method;
    r.path = req.path;
    // The query is cut from the undecoded target: "/_api/search?q=a%20b" gives "q=a%20b". Without
    // a "?" it stays empty.
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.authorization = req.get_header_value("Authorization");
    r.warmup = req.get_header_value("X-Vorn-Warmup");
    r.body = req.body;
    {
      // The lock ends before on_request runs, so the callback may call requests() or count()
      // without deadlocking.
      std::lock_guard<std::mutex> l(mutex);
      requests.push_back(r);
    }
    if (options.on_request) options.on_request(r);
    if (!options.token.empty() && r.authorization != "Bearer " + options.token) {
      res.status = 401;
      res.set_content("{\"error\":\"unauthorized\"}", "application/json");
      return false;
    }
    return true;
  }
};

namespace {

// Copies one direction until end of input or a read error, then closes only the write side of the
// target, so the opposite direction can still deliver its answer.
void pump(int from, int to) {
  char buf[4096];
  for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
    // A socket may accept fewer bytes than offered, so the rest is sent from the new offset.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// Every connection accepted on `listen_fd` is joined to 127.0.0.1:`port`.
void relay_connections(int listen_fd, int port) {
  for (;;) {
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the inner server cannot be reached, the caller's connection is closed and the loop goes
    // on with the next one.
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    // Each direction needs its own thread because both reads block. The sockets are closed only
    // after both are done; otherwise a descriptor number could be reused while the other thread
    // still works on it.
    std::thread([client, server] {
      std::thread back([client, server] { pump(server, client); });
      pump(client, server);
      back.join();
      ::close(client);
      ::close(server);
    }).detach();
  }
}

}  // namespace

EngineStandin::EngineStandin(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The handlers keep this raw pointer. It stays valid because Impl lives on the heap and the
  // destructor joins the server thread before freeing it.
  Impl* impl = impl_.get();
  impl->server.Get("/_api/search", [impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl->keep(req, res)) return;
    res.status = impl->options.search_status;
    res.set_content("{\"results\":[]}", "application/json");
  });
  impl->server.Get("/_api/recall", [impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl->keep(req, res)) return;
    res.status = impl->options.recall_status;
    res.set_content("{\"text\":\"\",\"level\":\"none\"}", "application/json");
  });
  impl->server.Post("/brains/open", [impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl->keep(req, res)) return;
    res.set_content(impl->options.open_body, "application/json");
  });
  // One request per connection: the server closes after its answer, which also lets the relay
  // threads come to an end.
  impl->server.set_keep_alive_max_count(1);
  // As Node.js does: the port is free again for a new listener as soon as the
  // server is gone, connections in TIME_WAIT notwithstanding. SO_REUSEPORT
  // lets a test join the port while the stand-in listens.
  impl->server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  });
  if (impl->options.listen_fd >= 0) {
    const int inner = impl->server.bind_to_any_port("127.0.0.1");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // port() reports the handed-over socket's port, not the inner one: a socket on 5000 relayed to
    // 41000 gives 5000.
    if (inner > 0 && ::getsockname(impl->options.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      impl->port = ntohs(a.sin_port);
      std::thread([fd = impl->options.listen_fd, inner] { relay_connections(fd, inner); }).detach();
    }
  } else if (impl->options.port == 0) {
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
  } else if (impl->server.bind_to_port("127.0.0.1", impl->options.port)) {
    impl->port = impl->options.port;
  }
  if (impl->port <= 0) {
    impl->port = 0;
    return;
  }
  // The port is already bound, so only the accept loop moves to the thread. The wait below keeps
  // callers from connecting or stopping before it runs.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EngineStandin::~EngineStandin() {
  impl_->server.stop();
  // There is nothing to join if binding failed or run_forever() has already joined the thread.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int EngineStandin::port() const { return impl_->port; }

std::vector<StandinRequest> EngineStandin::requests() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->requests;
}

std::size_t EngineStandin::count(const std::string& path) const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  std::size_t n = 0;
  // Compares the whole path without its query; each match adds 1.
  for (const auto& r : impl_->requests) n += r.path == path;
  return n;
}

void EngineStandin::run_forever() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vorn::test
