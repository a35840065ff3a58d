// The program's entry point.
#include <cstdio>
#include <cstring>

#include "tovrik/version.h"

#ifdef TOVRIK_HAVE_SHELL
#include "tovrik/app.h"
#endif

int main(int argc, char** argv) {
#ifdef TOVRIK_HAVE_SHELL
  return tovrik::main(argc, argv);
#else
  // A build without the window answers --version only.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", tovrik::APP_NAME, tovrik::APP_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "%s %s: the window is not part of this build yet; only --version works.\n",
               tovrik::APP_NAME, tovrik::APP_VERSION);
  return 1;
#endif
}
