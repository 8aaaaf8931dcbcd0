/*
 * Writes console lines to standard output, with status lines prefixed by the local time read
 * through the process clock; print_status also logs the text. Every printer goes through
 * write_line, which builds the whole line before making a single write.
 */
#include "base/console_out.h"

#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/logging.h"

namespace base {

namespace {

void write_line(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 2);
    if (!prefix.empty()) {
        line.append(prefix);
        line.push_back(' ');
    }
    line.append(text);
    line.push_back('\n');
    // One fwrite per line: stdio locks the stream, so lines of two threads never mix.
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

std::string console_time_prefix() {
    std::tm tm = base::local_tm(base::clock_now());
    char buf[64];
    // strftime returns 0 when the text does not fit, which yields an empty prefix, and write_line
    // then leaves out the separating blank.
    std::size_t n = std::strftime(buf, sizeof buf, "[LUMORA]%d:%m:%Y %H:%M:%S -", &tm);
    return std::string(buf, n);
}

void print_status(std::string_view text) {
    print_status_only(text);
    logger_p->info("{}", text);
}

void print_status_only(std::string_view text) {
    write_line(console_time_prefix(), text);
}

void print_plain(std::string_view text) {
    write_line({}, text);
}

}  // namespace base
