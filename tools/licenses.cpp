// Developer entry point: prints the licence table of the libraries this build of
// Tovrik needs at run time, as Markdown, on standard output. The application's own
// command line never starts it.
//
//   tovrik_licenses
//
// Exit status: 0.
#include <iostream>

#include "tovrik/licenses.h"

int main() {
  std::cout << tovrik::licenses::markdown(tovrik::licenses::audit()) << '\n';
  return 0;
}
