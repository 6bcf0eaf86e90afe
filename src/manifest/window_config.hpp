/*
 * Describes one window as plain values: every member has a default or starts empty, so a
 * default-constructed object is complete as it stands. An empty optional means the setting was not
 * given, which is kept apart from an explicit false or zero. All the structs compare member by
 * member, so a single differing setting makes two configurations unequal. window_spec_from reads a
 * subset of these members to build what the shell receives.
 */
#pragma once
// The configuration of the application's one window, "main".
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn::manifest {

// The page a window opens.
struct WindowUrl {
  enum class Kind { App, External, CustomProtocol };
  // Nothing ties the kind to the value: changing only the kind leaves "index.html" in place, so
  // set both together.
  Kind kind = Kind::App;
  std::string value = "index.html";  // an application path, or a full URL
  bool operator==(const WindowUrl&) const = default;
};

struct OverflowMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OverflowMargin&) const = default;
};

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct Color {
  // Alpha starts at 0 as well, so a colour given only red, green and blue keeps alpha 0.
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Color&) const = default;
};

struct WindowEffects {
  // Order counts in comparisons: the same effects listed in another order are unequal.
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  bool operator==(const WindowEffects&) const = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };

// The 61 settings of a window. Member initialisers are the schema's defaults;
// the manifest's "main" window changes the title, the four sizes and the theme.
struct MainWindowConfig {
  std::string label = "main";
  bool create = true;
  WindowUrl url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  // Three cases: not given, a plain switch, or a margin. The alternatives never compare equal, so
  // true differs from a margin of 0 by 0.
  std::optional<std::variant<bool, OverflowMargin>> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "Window";
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<Position> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  // Testing the optional itself tells only whether a choice was made; an explicit false still
  // tests as present.
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::filesystem::path> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  // Being defaulted, this takes in new members without an edit. Sizes are compared exactly as
  // doubles.
  bool operator==(const MainWindowConfig&) const = default;
};

}  // namespace vorn::manifest
