// The message box a computation raises when its caller asks for one: the
// console's ShowDialog is one. Lower layers take it as a value (null: no
// message boxes; the returned code says what failed either way) and know
// nothing of consoles or hosts.
#ifndef ORVANE_DIALOG_H
#define ORVANE_DIALOG_H

#include <cstdint>

// type 160 an error, 165 an error with one number (value1); returns the
// answer (1 OK or yes, 2 no).
typedef int16_t (*DialogFn)(int16_t type, const char *text, const char *detail, int32_t value1,
                            int32_t value2);

#endif
