#include "base/process_exit.h"

#include <unistd.h>

#include <cstdio>

#include "base/logging.h"

namespace base {

void end_process(int status) {
    std::fflush(stdout);
    try {
        if (logger_p) closeLogger(logger_p);
        if (logger_c) closeLogger(logger_c);
    } catch (...) {
        // Ending the process must not fail; a log that cannot be flushed is lost.
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace base
