// The floors of the start-up benchmark: a bare GTK window with a WebKitGTK
// view, and nothing else. Without an argument it loads a tiny page; given a
// folder (the built web interface), it loads that folder's index.html through
// the application's own scheme and origin, vorn-app://localhost/, the files
// read from the folder as they are asked for. It prints "page loaded" once the
// view finished loading, then keeps running until it is ended; a page that
// fails to load ends it with status 1 instead.
//
//   bench_startup_bare                 # the tiny page
//   bench_startup_bare build/ui-dist   # the interface's bundle
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr const char* SCHEME = "vorn-app";
constexpr std::string_view ORIGIN = "vorn-app://localhost";

fs::path bundle;

bool load_failed = false;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || load_failed) return;
  std::printf("page loaded\n");
  std::fflush(stdout);
}

// A page that could not be loaded is no floor: say so and end.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  load_failed = true;
  std::fprintf(stderr, "bench_startup_bare: %s failed to load: %s\n", uri, error->message);
  gtk_main_quit();
  return TRUE;
}

const char* content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

void fail_request(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A file of the bundle folder; a path that climbs out of it is not found.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(ORIGIN)) return fail_request(request);
  std::string path(uri.substr(ORIGIN.size()));
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const fs::path file = (bundle / path).lexically_normal();
  const auto rel = file.lexically_relative(bundle);
  if (rel.empty() || *rel.begin() == "..") return fail_request(request);
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail_request(request);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const gsize size = body.size();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), size),
                                                             static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(file));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc > 1) {
    bundle = fs::absolute(argv[1]).lexically_normal();
    webkit_web_context_register_uri_scheme(context, SCHEME, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, SCHEME);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  if (argc > 1) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(ORIGIN) + "/index.html").c_str());
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
                              "<body><p>tiny page</p></body></html>",
                              "http://localhost/");
  }
  gtk_main();
  return load_failed ? 1 : 0;
}
