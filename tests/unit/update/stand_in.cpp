// The client's executable as the update tests see it: a real program that
// prints the version written into its copy and, given "wait", keeps running
// until its standard input ends.

#include <cstdio>
#include <cstring>

// The tests write the version after the marker in their copies of this file;
// external and writable, so the compiler keeps the bytes as they are.
extern char quobelStandInVersion[64];
char quobelStandInVersion[64] = "QUOBEL-STAND-IN-VERSION:unset";

int main(int argc, char** argv) {
  std::printf("%s\n", quobelStandInVersion + 24);
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) {
    while (std::getchar() != EOF) {
    }
  }
  return 0;
}
