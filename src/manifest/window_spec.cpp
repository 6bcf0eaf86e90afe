/*
 * Builds the shell's window specification by copying the settings it takes, member by member;
 * empty optionals are not replaced by defaults here.
 */
#include "manifest/window_spec.hpp"

namespace vorn::manifest {

platform::WindowSpec window_spec_from(const MainWindowConfig& c) {
  platform::WindowSpec w;
  w.label = c.label;
  w.url = c.url.value;
  w.title = c.title;
  w.width = c.width;
  w.height = c.height;
  w.min_width = c.min_width;
  w.min_height = c.min_height;
  w.max_width = c.max_width;
  w.max_height = c.max_height;
  w.x = c.x;
  w.y = c.y;
  w.center = c.center;
  w.resizable = c.resizable;
  w.maximized = c.maximized;
  w.fullscreen = c.fullscreen;
  w.visible = c.visible;
  w.decorations = c.decorations;
  w.focus = c.focus;
  w.always_on_top = c.always_on_top;
  w.skip_taskbar = c.skip_taskbar;
  // An empty theme never equals Dark, so both Light and no theme give false.
  w.dark = c.theme == Theme::Dark;
  w.zoom_hotkeys_enabled = c.zoom_hotkeys_enabled;
  w.devtools = c.devtools;
  w.user_agent = c.user_agent;
  return w;
}

}  // namespace vorn::manifest
