/*
 * Keeps the process's named threads in one list guarded by mutex_; start adds each one, and
 * destroying the registry joins them all.
 */
#include "base/process_threads.h"

#include <pthread.h>

namespace base {

ProcessThreads::~ProcessThreads() {
    // Joining happens outside mutex_, so an ending thread that calls start or names cannot
    // deadlock the join.
    std::list<Owned> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    threads.clear();  // jthread joins
}

void ProcessThreads::start(std::string name, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    // The entry goes in first; if the thread cannot be created, it is removed again.
    auto& owned = threads_.emplace_back(Owned{std::move(name), std::jthread()});
    try {
        owned.thread = std::jthread(std::move(body));
    } catch (...) {
        threads_.pop_back();
        throw;
    }
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(owned.thread.native_handle(), owned.name.substr(0, 15).c_str());
}

std::vector<std::string> ProcessThreads::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& t : threads_) out.push_back(t.name);
    return out;
}

ProcessThreads& process_threads() {
    // Never deleted, so its threads are never joined at exit.
    static auto* threads = new ProcessThreads;  // lives until _exit
    return *threads;
}

}  // namespace base
