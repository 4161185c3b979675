// A stand-in program for the process tests: writes each of its arguments,
// as its C runtime read them, followed by a NUL, to the file (a named pipe)
// named by its second argument.

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  for (int i = 0; i < argc; ++i) {
    std::fputs(argv[i], out);
    std::fputc('\0', out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
