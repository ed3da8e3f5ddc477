// Console input fed from a string and console output collected, for the
// tests of the console prompts, menus and progress texts.
#ifndef ORVANE_TESTS_SUPPORT_CONSOLE_H
#define ORVANE_TESTS_SUPPORT_CONSOLE_H

#include <cstdio>
#include <string>

#include "control/TextWindow.h"

// While it lives, the console reads `input` and writes to a file of its own.
struct Console {
  FILE *in = tmpfile();
  FILE *out = tmpfile();
  explicit Console(const std::string &input = "") {
    fwrite(input.data(), 1, input.size(), in);
    rewind(in);
    SetConsoleStreams(in, out);
  }
  ~Console() {
    SetConsoleStreams(nullptr, nullptr);
    fclose(in);
    fclose(out);
  }
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;
  // Everything written so far.
  std::string Output() {
    fflush(out);
    long end = ftell(out);
    std::string s(static_cast<size_t>(end), '\0');
    rewind(out);
    s.resize(fread(&s[0], 1, s.size(), out));
    fseek(out, 0, SEEK_END);
    return s;
  }
};

#endif
