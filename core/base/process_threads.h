#pragma once
// The threads of the process.
//
// Every thread the broker starts besides the main thread is started through one ProcessThreads
// and owned by it, with a name that says what it runs (the console, the logs and a debugger
// can list them). The process's own instance lives until the process ends through
// end_process(), which ends it with _exit without joining: the threads are the process's
// services (event writer, extension threads, dashboard counters ...), which run until then.
// An instance of its own (a test's) joins its threads when destroyed, so its bodies must end.

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {

class ProcessThreads {
public:
    ProcessThreads() = default;
    ProcessThreads(const ProcessThreads&) = delete;
    ProcessThreads& operator=(const ProcessThreads&) = delete;
    ~ProcessThreads();

    // Runs `body` on a new thread named `name`. Throws std::system_error when the thread
    // cannot be started (as std::thread does); safe from any thread.
    void start(std::string name, std::function<void()> body);
    // The names of the threads started, in start order.
    std::vector<std::string> names() const;

private:
    struct Owned {
        std::string name;
        std::jthread thread;
    };
    mutable std::mutex mutex_;
    std::list<Owned> threads_;
};

// The process's threads (never destroyed: see above).
ProcessThreads& process_threads();

}  // namespace base
