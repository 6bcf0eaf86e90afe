// Program entry of vorn-studio: the window "main" with the web interface
// (headless, without a window, when VORN_HEADLESS=1).
#include "lib/startup.hpp"

int main(int argc, char** argv) { vorn::startup::desktop_main(argc, argv); }
