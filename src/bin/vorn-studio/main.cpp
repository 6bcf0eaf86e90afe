// Program entry of vorn-studio. Start-up is filled in by the application
// library; until the shell exists this runs nothing but an orderly exit.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "vorn-studio: start-up is not built yet\n");
  return 0;
}
