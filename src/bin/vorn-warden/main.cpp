// vorn-warden: the runner daemon. Takes no arguments.
#include "bin/vorn-warden/runner_main.hpp"

int main() { return vorn::warden::runner_main(); }
