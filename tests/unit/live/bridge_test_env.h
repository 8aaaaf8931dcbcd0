#pragma once
// Shared set-up of the bridge tests: captured log lines and a live-feed server on a free port.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/settings.h"
#include "live/live_feed.h"

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        sink_->set_pattern("%l|%v");
        for (spdlog::logger* l : loggers()) {
            l->sinks().push_back(sink_);
            l->set_level(spdlog::level::debug);
        }
    }
    ~LogCapture() {
        for (spdlog::logger* l : loggers()) std::erase(l->sinks(), sink_);
    }
    std::vector<std::string> lines() { return sink_->last_formatted(); }
    bool has(const std::string& line) {
        for (auto& l : lines())
            if (l == line + "\n" || l == line || l == line + "\r\n") return true;
        return false;
    }
    void clear() {
        sink_->set_pattern("%l|%v");
        drop_ = lines().size();
    }
    std::vector<std::string> since_clear() {
        auto all = lines();
        return {all.begin() + static_cast<long>(std::min(drop_, all.size())), all.end()};
    }

private:
    static std::vector<spdlog::logger*> loggers() { return {logger_p.get(), logger_c.get()}; }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::size_t drop_ = 0;
};

// The process's live-feed server, started once on a free port.
inline int live_feed_port() {
    static int port = [] {
        auto s = live_feed::create_server(0);
        if (s->bind()) return 0;
        s->start_thread();
        return s->port();
    }();
    return port;
}
