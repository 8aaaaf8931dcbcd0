#pragma once

namespace base {
// The one way the process ends once start-up has begun.

// Flushes and closes logger_p and then logger_c, flushes standard output and standard error,
// and ends the process at once with `status` (_exit: no static destructors, no waiting for the
// background threads). Safe to call from any thread and before the loggers exist.
[[noreturn]] void end_process(int status = 0);

}  // namespace base
