#pragma once
// A native message box with no parent window. The GTK shell shows a GTK
// message dialog; the headless shell has no screen and answers from the test
// setting VORN_HEADLESS_MESSAGE_BOX (the index of the button to choose; unset,
// out of range or not a number closes the box unanswered).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

enum class MessageBoxKind { Info, Warning, Error };

struct MessageBox {
  MessageBoxKind kind = MessageBoxKind::Error;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // the first is the default one
};

inline constexpr const char* HEADLESS_MESSAGE_BOX_ENV = "VORN_HEADLESS_MESSAGE_BOX";

// Which button was chosen (its index), or none when the box was closed
// without an answer.
using MessageBoxAnswer = std::optional<std::size_t>;
using MessageBoxDone = std::function<void(MessageBoxAnswer)>;

// Call on the GTK loop thread. Shows the dialog and returns at once; `done`
// runs on the loop thread once, with the answer (none also when the dialog is
// destroyed unanswered, as when the loop ends).
void show_gtk_message_box(const MessageBox& box, MessageBoxDone done);

// The headless answer for `box` from the test setting.
MessageBoxAnswer headless_message_box_answer(const MessageBox& box);

}  // namespace vorn::platform
