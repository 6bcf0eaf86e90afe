/*
 * Shows a modal GTK dialog and hands its outcome to a callback once. The response handler and the
 * closure's destroy notifier share a heap-allocated Pending: the handler delivers the button index
 * and destroys the dialog, which drops the closure, and the notifier then frees the Pending. A
 * dialog destroyed without a response reaches only the notifier, which delivers an empty answer.
 */
#include <gtk/gtk.h>

#include "platform/message_box.hpp"

namespace vorn::platform {

namespace {

struct Pending {
  MessageBoxDone done;
  std::size_t buttons = 0;

  void finish(MessageBoxAnswer answer) {
    // Moved out and cleared before the call, so the later finish from on_closure_gone finds
    // nothing to run.
    auto d = std::move(done);
    done = nullptr;
    if (d) d(answer);
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  MessageBoxAnswer answer;
  // GTK's own responses, such as the one for closing the window, are negative and leave the answer
  // empty.
  if (response >= 0 && static_cast<std::size_t>(response) < pending->buttons)
    answer = static_cast<std::size_t>(response);
  pending->finish(answer);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_closure_gone(gpointer data, GClosure*) {
  auto* pending = static_cast<Pending*>(data);
  pending->finish(std::nullopt);  // destroyed without a response
  delete pending;
}

}  // namespace

void show_gtk_message_box(const MessageBox& box, MessageBoxDone done) {
  GtkMessageType type = box.kind == MessageBoxKind::Error     ? GTK_MESSAGE_ERROR
                        : box.kind == MessageBoxKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
  // Passing the text through "%s" keeps a percent sign in it from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  for (std::size_t i = 0; i < box.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons[i].c_str(), static_cast<gint>(i));
  if (!box.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  auto* pending = new Pending{std::move(done), box.buttons.size()};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, on_closure_gone, GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

}  // namespace vorn::platform
