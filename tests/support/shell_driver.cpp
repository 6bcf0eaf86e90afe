/*
 * Lets a test body on a worker thread control a shell whose loop occupies the calling thread. The
 * set-up hook starts the worker, and the worker's exit call ends the loop, after which the two are
 * joined. Helpers post work to the loop and block on a future until it is done, which is how the
 * window functions reach GTK on its own thread. The report server is separate: it listens on
 * another thread and collects posted bodies under a mutex.
 */
#include "support/shell_driver.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "platform/shell_gtk/shell_gtk.hpp"

namespace vorn::test {

Result<int> drive_shell(platform::Shell& shell, const std::function<void(platform::Shell&)>& body,
                        std::function<Result<void>(platform::Shell&)>& setup_slot) {
  // The earlier hook is copied because the slot is about to be overwritten. It runs first, and if
  // it fails the worker is never started.
  auto previous = setup_slot;
  std::thread worker;
  setup_slot = [&, previous](platform::Shell& s) -> Result<void> {
    if (previous)
      if (auto r = previous(s); !r) return r;
    worker = std::thread([&s, &body] {
      int code = 0;
      // An exception leaving a thread's function would end the whole process, so it is printed and
      // turned into exit code 99.
      try {
        body(s);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "test body threw: %s\n", e.what());
        code = 99;
      }
      s.exit(code);
    });
    return {};
  };
  auto result = shell.run();
  // The worker uses `body` and the shell by reference, so it must finish before this function
  // returns. It is not joinable when set-up failed before starting it.
  if (worker.joinable()) worker.join();
  return result;
}

void on_loop(platform::Shell& shell, const std::function<void()>& task) {
  // The promise is shared with the posted task, so it lives until set_value() has returned even if
  // the waiter wakes first. Because the caller blocks, a task may capture the caller's locals by
  // reference.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  shell.run_on_loop([task, done] {
    task();
    done->set_value();
  });
  f.wait();
}

Result<nlohmann::json> eval_js(platform::Shell& shell, std::string_view label, const std::string& function_body,
                               std::chrono::milliseconds timeout) {
  // After a timeout the script may still answer. The callback owns a share of the promise, so a
  // late answer has a valid place to go and is simply not read. The label is copied because its
  // view may end with the caller.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  std::string l(label);
  shell.run_on_loop([&shell, l, function_body, promise] {
    shell.evaluate_script(l, function_body, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  });
  if (future.wait_for(timeout) != std::future_status::ready) return err("script timed out");
  auto r = future.get();
  if (!r) return err(r.error());
  // Parsing without exceptions gives a discarded value for bad text, which becomes an error: "42"
  // gives the number 42, while a bare abc fails.
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded()) return err("script result is not JSON: " + *r);
  return j;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check counts a condition that came true during the final sleep, and gives a zero
  // timeout one try.
  return pred();
}

namespace {

// Called only from inside on_loop tasks, since GTK windows may be touched only on the loop thread.
GtkWindow* gtk_window_of(platform::Shell& shell, std::string_view label) {
  return GTK_WINDOW(platform::gtk::native_window(shell, label));
}

}  // namespace

std::string window_title(platform::Shell& shell, std::string_view label) {
  std::string title;
  on_loop(shell, [&] {
    const char* t = gtk_window_get_title(gtk_window_of(shell, label));
    // The title belongs to the window, so it is copied before the task ends; a window without a
    // title gives "".
    title = t ? t : "";
  });
  return title;
}

WindowSize window_size(platform::Shell& shell, std::string_view label) {
  WindowSize size;
  on_loop(shell, [&] { gtk_window_get_size(gtk_window_of(shell, label), &size.width, &size.height); });
  return size;
}

void resize_window(platform::Shell& shell, std::string_view label, int width, int height) {
  on_loop(shell, [&] { gtk_window_resize(gtk_window_of(shell, label), width, height); });
}

// `step` must be above 0, or the loops would not advance. A picture of 100 by 60 pixels with step
// 20 is sampled at 5 * 3 = 15 points.
std::size_t window_colours(platform::Shell& shell, std::string_view label, const std::string& png_path, int step) {
  GdkPixbuf* shot = nullptr;
  on_loop(shell, [&] {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(gtk_window_of(shell, label)));
    shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
  });
  if (!shot) return 0;
  gdk_pixbuf_save(shot, png_path.c_str(), "png", nullptr, nullptr);
  int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += step)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += step) {
      // Rows may be padded, so the row offset uses the stride rather than width * n.
      const guchar* p = px + y * stride + x * n;
      // Packs red, green and blue into one number, so 255, 128, 0 becomes 0xFF8000; an alpha
      // channel is ignored.
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  g_object_unref(shot);
  return colours.size();
}

struct ReportServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> reports;
};

ReportServer::ReportServer(std::map<std::string, std::string> pages) : impl_(std::make_unique<Impl>()) {
  for (auto& [path, html] : pages) {
    // Each handler keeps its own copy of the HTML, because `pages` ends with the constructor.
    impl_->server.Get(path, [html](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html");
    });
  }
  impl_->server.Post("/report", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(impl->mutex);
    impl->reports.push_back(req.body);
    res.set_content("ok", "text/plain");
  });
  // Idle connections are dropped after one second, so a page's open connection does not hold up
  // the destructor's join for long.
  impl_->server.set_keep_alive_timeout(1);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  // Without a bound port no thread is started, and the destructor then skips the join.
  if (impl_->port > 0) impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
}

ReportServer::~ReportServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ReportServer::port() const { return impl_->port; }

std::string ReportServer::url(std::string_view path) const {
  // The path is appended as given, so it needs its leading slash.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<std::string> ReportServer::reports() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->reports;
}

}  // namespace vorn::test
