#pragma once
// The lines the process logger writes while a test runs (debug and up), kept for the checks
// and shown when a test fails.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/logging.h"

namespace persistence::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200)) {
        logger_p->sinks().push_back(sink_);
        logger_p->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& s = logger_p->sinks();
        s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::string out;
        for (auto& l : sink_->last_formatted()) out += l;
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace persistence::testing
