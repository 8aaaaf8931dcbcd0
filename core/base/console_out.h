#pragma once
// Console status output shared by every module.
//
// A status line is the console time prefix, one blank and the text, then a line end, on
// standard output; the same text (without prefix) is then logged at INFO on logger_p.
// All functions may be called from any thread; each line is written whole.

#include <string>
#include <string_view>

namespace base {

// "[LUMORA]%d:%m:%Y %H:%M:%S -" filled in with the local time now (clock interface).
std::string console_time_prefix();

// Prints prefix + " " + text + "\n", then logs text at INFO on logger_p.
void print_status(std::string_view text);
// Prints prefix + " " + text + "\n"; not logged.
void print_status_only(std::string_view text);
// Prints text + "\n" without prefix; not logged.
void print_plain(std::string_view text);

}  // namespace base
