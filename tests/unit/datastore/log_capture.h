// Collects what logger_p writes while it lives (tests).
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "base/logging.h"

class LogCapture {
public:
    // Builds the sink on out_ with a level-then-message pattern, then raises logger_p to trace so
    // every message reaches the capture; the previous level is kept for the destructor.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %v");
        old_level_ = logger_p->level();
        logger_p->set_level(spdlog::level::trace);
        logger_p->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_p->sinks();
        // Removes only this sink, matched by pointer, so any other sinks stay attached.
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
        logger_p->set_level(old_level_);
    }
    std::string text() {
        // Flushes first so messages still held by the logger are in out_ before it is read.
        logger_p->flush();
        return out_.str();
    }

private:
    // Declared before sink_ so the stream exists when the constructor builds the sink on it.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};
