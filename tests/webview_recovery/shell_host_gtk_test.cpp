// test-labels: xvfb
// The window host over the GTK shell on the virtual display: its message box
// is a real GTK dialog with the given title, text and buttons, a call from
// another thread waits for the user's answer, and the end of the loop answers
// a box still open as closed. The host also rebuilds "main" from its record.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "lib/exit_cleanup.hpp"
#include "webview_recovery/recovery.hpp"
#include "platform/message_box.hpp"
#include "platform/shell.hpp"
#include "platform/shell_gtk/shell_gtk.hpp"
#include "support/shell_driver.hpp"
#include "webview_recovery/shell_host.hpp"

namespace vorn::webview_recovery {
namespace {

using test::on_loop;
using test::wait_until;

// The open message dialogs (on the loop thread).
std::vector<GtkWidget*> message_dialogs() {
  std::vector<GtkWidget*> out;
  // Toplevels include ordinary windows and hidden dialogs, so a widget counts only when it is a
  // message dialog and visible.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      out.push_back(GTK_WIDGET(l->data));
  // The caller owns the list cells but not the widgets in them. Only the list is freed, and the
  // returned pointers last no longer than their dialogs do.
  g_list_free(all);
  return out;
}

// The labels come in the order the action area lists its children, so a test can check the order
// of the buttons as well as their text. Call it on the loop thread, like every other GTK call
// here.
std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> out;
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = children; l; l = l->next)
    if (GTK_IS_BUTTON(l->data)) out.emplace_back(gtk_button_get_label(GTK_BUTTON(l->data)));
  g_list_free(children);
  return out;
}

// SetUp builds the shell but does not run it. Each test attaches a host, hands the shell to
// drive_shell with a body that runs off the loop thread, and detaches the host once the loop has
// ended.
class GtkShellHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run (scripts/test does)";
    app_ = build_headless_app({});
    manifest::MainWindowConfig main;
    main.label = "main";
    main.title = "Vorn";
    main.url.value = "about:blank";
    config_ = main;
    platform::ShellConfig c;
    c.windows = {startup_spec()};
    c.assets = [](std::string_view) { return platform::AssetResponse{404, "text/plain", {}, "missing"}; };
    // The hook reads setup_ when the shell calls it, not now. setup_ is still empty at this point,
    // and calling an empty std::function throws, so it must be filled in before the shell runs.
    c.setup = [this](platform::Shell& s) { return setup_(s); };
    // As the application does: the last window's end is no exit while
    // "main" is being rebuilt.
    c.on_run_event = [](platform::RunEvent& e) {
      // Both conditions are needed: an exit request outside a rebuild still goes through, which
      // lets the loop end in the other tests.
      if (e.kind() == platform::RunEvent::Kind::ExitRequested && webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load()) e.prevent_exit();
    };
    shell_ = platform::make_gtk_shell(std::move(c));
  }

  // Label, title and URL match config_, so the window built at startup and the one rebuilt from
  // the record look the same from outside.
  platform::WindowSpec startup_spec() const {
    platform::WindowSpec w;
    w.label = "main";
    w.title = "Vorn";
    w.url = "about:blank";
    return w;
  }

  // Answers are indexes into the buttons: 0 is Retry and 1 is Quit.
  MessageBoxSpec retry_box() const {
    MessageBoxSpec spec;
    spec.kind = MessageBoxKind::Error;
    spec.title = "Stuck";
    spec.text = "The window has not loaded.";
    spec.buttons = {"Retry", "Quit"};
    return spec;
  }

  HeadlessApp app_;
  manifest::MainWindowConfig config_;
  std::unique_ptr<platform::Shell> shell_;
  std::function<Result<void>(platform::Shell&)> setup_;
};

TEST_F(GtkShellHost, MessageBoxWaitsForTheChosenButton) {
  auto host = attach_shell_host(app_.handle, *shell_, {config_}, Dialogs::Gtk);
  auto code = test::drive_shell(*shell_, [&](platform::Shell& s) {
    // message_box blocks until the box is answered, so it gets a thread of its own and the body
    // stays free to find the dialog and answer it.
    auto answer = std::async(std::launch::async, [&] { return host->message_box(retry_box()); });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
      // Widgets are touched on the loop thread only. on_loop has finished when it returns, so the
      // body can read the locals the lambda filled in.
      on_loop(s, [&] {
        auto open = message_dialogs();
        dialog = open.empty() ? nullptr : open.front();
      });
      return dialog != nullptr;
    }));
    std::string title, text;
    std::vector<std::string> buttons;
    GtkMessageType type{};
    on_loop(s, [&] {
      title = gtk_window_get_title(GTK_WINDOW(dialog));
      gchar* t = nullptr;
      // g_object_get hands back a fresh copy of the text, which must be released with g_free. The
      // title above belongs to the window and is only copied. The closing nullptr ends the
      // argument list.
      g_object_get(dialog, "text", &t, "message-type", &type, nullptr);
      text = t ? t : "";
      g_free(t);
      buttons = button_labels(dialog);
    });
    EXPECT_EQ(title, "Stuck");
    EXPECT_EQ(text, "The window has not loaded.");
    EXPECT_EQ(type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(buttons, (std::vector<std::string>{"Retry", "Quit"}));
    // A timeout is the wanted result: the asking thread must still be blocked while the dialog is
    // open.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the box answered before anyone chose";
    // The response id is the button's index, so 1 stands for Quit and comes back as the answer 1.
    on_loop(s, [&] { gtk_dialog_response(GTK_DIALOG(dialog), 1); });
    EXPECT_EQ(answer.get(), MessageBoxAnswer{1});
    on_loop(s, [&] { EXPECT_TRUE(message_dialogs().empty()); });

    // Closed with the window's close button: no answer.
    auto closed = std::async(std::launch::async, [&] { return host->message_box(retry_box()); });
    ASSERT_TRUE(wait_until([&] {
      bool open = false;
      on_loop(s, [&] { open = !message_dialogs().empty(); });
      return open;
    }));
    // GTK's own response ids are negative, so this one cannot be mistaken for a button index and
    // gives an empty answer.
    on_loop(s, [&] { gtk_dialog_response(GTK_DIALOG(message_dialogs().front()), GTK_RESPONSE_DELETE_EVENT); });
    EXPECT_EQ(closed.get(), MessageBoxAnswer{});
  }, setup_);
  // Detaching comes before the check, because a failing ASSERT leaves the test at once and would
  // skip it.
  detach_shell_host(app_.handle);
  ASSERT_TRUE(code) << code.error();
}

TEST_F(GtkShellHost, EndOfTheLoopAnswersAnOpenBoxAsClosed) {
  auto host = attach_shell_host(app_.handle, *shell_, {config_}, Dialogs::Gtk);
  // The future lives outside the body on purpose. The destructor of a future from std::async waits
  // for its task, so a local one would hold the body until the box was answered, while the box is
  // answered only by the loop's end.
  std::future<MessageBoxAnswer> answer;
  auto code = test::drive_shell(*shell_, [&](platform::Shell& s) {
    answer = std::async(std::launch::async, [&] { return host->message_box(retry_box()); });
    ASSERT_TRUE(wait_until([&] {
      bool open = false;
      on_loop(s, [&] { open = !message_dialogs().empty(); });
      return open;
    }));
    // False while the box is open and true after the run: this is what tells a withdrawn box from
    // one the user closed, as both give an empty answer.
    EXPECT_FALSE(host->loop_ended());
  }, setup_);
  detach_shell_host(app_.handle);
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), MessageBoxAnswer{});
  // Withdrawn, not answered: the asker can tell.
  EXPECT_TRUE(host->loop_ended());
  // Once detached, the host reaches nothing.
  EXPECT_FALSE(host->has_window("main"));
  EXPECT_FALSE(host->reload("main"));
}

TEST_F(GtkShellHost, RebuildsMainFromItsRecordFromAnotherThread) {
  auto host = attach_shell_host(app_.handle, *shell_, {config_}, Dialogs::Gtk);
  auto code = test::drive_shell(*shell_, [&](platform::Shell& s) {
    GtkWidget* before = nullptr;
    on_loop(s, [&] {
      before = static_cast<GtkWidget*>(platform::gtk::native_window(s, "main"));
      // The mark is stored on the window object and goes away with it. Comparing addresses would
      // prove nothing, since a new window may be allocated where the old one was.
      g_object_set_data(G_OBJECT(before), "first-build", GINT_TO_POINTER(1));
    });
    ASSERT_TRUE(host->has_window("main"));
    EXPECT_FALSE(host->create_window(config_)) << "a second \"main\" must be refused";
    // The shell would end with its last window: the in-place flag keeps it.
    webview_recovery::IN_PLACE_RECOVERY_ACTIVE.store(true);
    ASSERT_TRUE(host->destroy_window("main"));
    // The window may still be there when destroy_window returns, and a second "main" is refused
    // while the first exists, so the rebuild waits until the label is free.
    EXPECT_TRUE(wait_until([&] { return !host->has_window("main"); }));
    ASSERT_TRUE(host->create_window(config_));
    webview_recovery::IN_PLACE_RECOVERY_ACTIVE.store(false);
    EXPECT_TRUE(host->has_window("main"));
    EXPECT_TRUE(host->reload("main"));
    GtkWidget* after = nullptr;
    // Starts at the failing value, so only a look at a real window without the mark can turn it
    // false.
    bool first_build = true;
    std::string title;
    on_loop(s, [&] {
      after = static_cast<GtkWidget*>(platform::gtk::native_window(s, "main"));
      if (!after) return;
      first_build = g_object_get_data(G_OBJECT(after), "first-build") != nullptr;
      title = gtk_window_get_title(GTK_WINDOW(after));
    });
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(first_build) << "no new window was built";
    EXPECT_EQ(title, "Vorn");
  }, setup_);
  detach_shell_host(app_.handle);
  ASSERT_TRUE(code) << code.error();
}

}  // namespace
}  // namespace vorn::webview_recovery
