// The texts of the runs as the front ends read and show them, and the whole
// numbers of their arguments and tables.
#include "RunText.h"

#include <algorithm>
#include <cstring>

// Matches the end of the message, then takes the blanks and digits before it: "  250 structures
// processed" gives 250. A null message, no digits or more than 18 of them give -1.
long ParseDone(const char *message) {
  static const char kSuffix[] = " structures processed";
  size_t len = message ? strlen(message) : 0, slen = sizeof kSuffix - 1;
  if (len <= slen || strcmp(message + len - slen, kSuffix) != 0) return -1;
  size_t i = 0, end = len - slen;
  while (i < end && message[i] == ' ') ++i;
  if (i == end || end - i > 18) return -1;
  long n = 0;
  for (; i < end; ++i) {
    if (message[i] < '0' || message[i] > '9') return -1;
    n = n * 10 + (message[i] - '0');
  }
  return n;
}

std::string ForDisplay(const std::string &cmd, const std::string &text) {
  std::string t = text;
  const std::string savedLabel = "\n\nResults saved in file:\n";
  // The 19 is the length of the label compared. Only a text with both this first line and the
  // saved label is shortened.
  if ((cmd == "test" || cmd == "rank") && t.compare(0, 19, "Entries in SD-file:") == 0) {
    size_t eol = t.find('\n');
    size_t saved = t.rfind(savedLabel);
    if (eol != std::string::npos && eol > 0 && saved != std::string::npos && saved > 0) {
      std::string name = t.substr(saved + savedLabel.size());
      t = t.substr(0, eol) + (name.empty() ? "" : savedLabel + name);
    }
  }
  // The first label found decides, and only the text after its last occurrence is changed, so
  // backslashes earlier in the text stay.
  for (const char *label : {"Results saved in file:\n", "Details saved in file:\n"}) {
    size_t i = t.rfind(label);
    if (i != std::string::npos) {
      size_t from = i + std::char_traits<char>::length(label);
      std::replace(t.begin() + static_cast<std::ptrdiff_t>(from), t.end(), '\\', '/');
      return t;
    }
  }
  return t;
}

bool ParseWholeNumber(const std::string &text, long *value) {
  // Nine digits fit even a 32-bit long. `*value` is left alone on failure.
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}
