/*
 * Runs a local HTTPS server for tests, with certificates made by the openssl program. Constructing
 * a server first obtains the shared TestCa, then registers one route for five HTTP methods, binds
 * a port and listens on its own thread. Each routed request is copied into a mutex-guarded list
 * before the handler sees it, so a test that has its answer also finds the request in seen().
 * git_http_backend supplies a handler that turns a request into a CGI run of git and its output
 * back into an HTTP response.
 */
#include "support/https_server.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "base/text/ascii.hpp"
#include "platform/process/process.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

namespace {

// Throws both when openssl cannot be started and when it exits with an error; the message carries
// the start error or openssl's own stderr.
void run_openssl(const std::vector<std::string>& args, const fs::path& dir) {
  platform::SpawnOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir.string();
  platform::RunOptions r;
  r.timeout = std::chrono::seconds(60);
  auto out = platform::run_and_collect(o, r);
  if (!out || !out->status.success()) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + (out ? out->stderr_bytes : out.error()));
  }
}

}  // namespace

TestCa::TestCa() {
  // mkdtemp replaces the six X characters in place, which is why it gets a writable string.
  std::string tmpl = (fs::temp_directory_path() / "vorn-test-ca-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create the test authority's folder");
  dir_ = tmpl;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it. The address is listed as an IP entry because clients check an IP host
  // against those entries.
  std::ofstream(dir_ / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        "basicConstraints=critical,CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                        "extendedKeyUsage=serverAuth\n";
  // The order matters: the authority's key and certificate come first, then the server's key and
  // request, then the signing that needs both. The -nodes option leaves the keys unencrypted, so
  // nothing asks for a passphrase.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               "ca.key", "-out", "ca.pem", "-days", "3650", "-subj", "/CN=Vorn Test Authority", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
              dir_);
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
              dir_);
  run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
               "server.pem", "-days", "3650", "-extfile", "server.ext"},
              dir_);
  ca_file_ = (dir_ / "ca.pem").string();
  cert_file_ = (dir_ / "server.pem").string();
  key_file_ = (dir_ / "server.key").string();
}

const TestCa& TestCa::get() {
  // Made once per test program and removed when it ends.
  static const struct Holder {
    TestCa ca;
    // The body of this destructor runs before the member ca is destroyed, so ca_file() can still
    // be read to find the folder.
    ~Holder() {
      std::error_code ec;
      fs::remove_all(fs::path(ca.ca_file()).parent_path(), ec);
    }
  } holder;
  return holder.ca;
}

std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_lowercase(k) == ascii_lowercase(name)) return v;
  }
  // A marker instead of an empty string lets a test tell a missing header from one with an empty
  // value.
  return "<none>";
}

bool SeenRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_lowercase(k) == ascii_lowercase(name)) return true;
  }
  return false;
}

HttpsServer::HttpsServer(Handler handler)
    : server_(TestCa::get().cert_file().c_str(), TestCa::get().key_file().c_str()), handler_(std::move(handler)) {
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    SeenRequest s;
    s.method = req.method;
    s.path = req.path;
    const auto q = req.target.find('?');
    // The query is cut from the raw target, so it keeps its percent-encoding: "/a?b=%20" gives
    // "b=%20".
    if (q != std::string::npos) s.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
    s.body = req.body;
    {
      // The lock ends before the handler runs, so a handler may call seen() without blocking
      // itself and a slow one does not hold up other requests.
      std::lock_guard<std::mutex> g(mutex_);
      seen_.push_back(std::move(s));
    }
    handler_(req, res);
  };
  server_.Get(".*", route);
  server_.Post(".*", route);
  server_.Put(".*", route);
  server_.Delete(".*", route);
  server_.Patch(".*", route);
  if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
  // Binding happens before the thread starts, so the port is known here; listen_after_bind then
  // blocks its thread until stop(). The wait below keeps the constructor from returning before the
  // server is running.
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the test HTTPS server could not bind 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpsServer::~HttpsServer() {
  // stop() must come before the join, because it is what makes the listening thread return.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> HttpsServer::seen() const {
  std::lock_guard<std::mutex> g(mutex_);
  return seen_;
}

void HttpsServer::clear_seen() {
  std::lock_guard<std::mutex> g(mutex_);
  seen_.clear();
}

HttpsServer::Handler git_http_backend(fs::path root, std::string git_program) {
  return [root = std::move(root), git = std::move(git_program)](const httplib::Request& req, httplib::Response& res) {
    platform::SpawnOptions o;
    o.argv = {git, "http-backend"};
    const auto q = req.target.find('?');
    // GIT_HTTP_EXPORT_ALL serves repositories that lack the export marker file, and a set
    // REMOTE_USER is what makes git accept pushes by default. CONTENT_LENGTH tells the program how
    // much of its standard input is the body.
    o.env = {
        {"GIT_PROJECT_ROOT", root.string()},
        {"GIT_HTTP_EXPORT_ALL", "1"},
        {"REQUEST_METHOD", req.method},
        {"PATH_INFO", req.path},
        {"QUERY_STRING", q == std::string::npos ? std::string() : req.target.substr(q + 1)},
        {"CONTENT_TYPE", req.get_header_value("Content-Type")},
        {"CONTENT_LENGTH", std::to_string(req.body.size())},
        {"REMOTE_USER", "vorn-test"},
        {"REMOTE_ADDR", "127.0.0.1"},
    };
    // Passes on the client's wish for a newer git protocol version; without it git answers in the
    // original one.
    if (req.has_header("Git-Protocol")) o.env.emplace_back("GIT_PROTOCOL", req.get_header_value("Git-Protocol"));
    platform::RunOptions r;
    r.stdin_bytes = req.body;
    r.timeout = std::chrono::seconds(60);
    auto out = platform::run_and_collect(o, r);
    if (!out) {
      res.status = 500;
      res.set_content(out.error(), "text/plain");
      return;
    }
    // CGI answer: header lines, a blank line, the body.
    const std::string& text = out->stdout_bytes;
    // For "A: b\r\n\r\nxy" the head ends at 4 and the body starts at 8, past the four separator
    // characters. Output with bare line feeds is tried next, where the separator is two characters
    // long.
    std::size_t head_end = text.find("\r\n\r\n");
    std::size_t body_at = head_end == std::string::npos ? std::string::npos : head_end + 4;
    if (head_end == std::string::npos) {
      head_end = text.find("\n\n");
      body_at = head_end == std::string::npos ? std::string::npos : head_end + 2;
    }
    if (head_end == std::string::npos) {
      res.status = 500;
      res.set_content(out->stderr_bytes, "text/plain");
      return;
    }
    // A CGI program may leave out the Status line on success, so 200 holds until one is found. For
    // "404 Not Found" atoi stops at the space and gives 404.
    res.status = 200;
    std::string content_type = "application/octet-stream";
    std::size_t pos = 0;
    const std::string head = text.substr(0, head_end);
    while (pos <= head.size()) {
      auto nl = head.find('\n', pos);
      std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (ascii_lowercase(name) == "status") {
          res.status = std::atoi(value.c_str());
        } else if (ascii_lowercase(name) == "content-type") {
          // Kept back rather than set as a header, because set_content below sets the content type
          // itself.
          content_type = value;
        } else {
          res.set_header(name.c_str(), value);
        }
      }
      // The head was cut before the blank line, so its last line has no line feed and ends the
      // loop here.
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    res.set_content(text.substr(body_at), content_type.c_str());
  };
}

}  // namespace vorn::test
