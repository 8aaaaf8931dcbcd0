#pragma once
// The lines the process loggers write while a test runs, as "level|message", kept for the
// checks and shown when a test fails. One capture at a time: it adds its sink to the loggers
// it watches (logger_p by default) and sets their level, and puts both back when it ends.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug,
                        std::vector<spdlog::logger*> loggers = {base::logger_p.get()})
        : sink_(std::make_shared<Sink>()), loggers_(std::move(loggers)) {
        sink_->set_pattern("%l|%v");
        for (spdlog::logger* l : loggers_) {
            levels_.push_back(l->level());
            l->sinks().push_back(sink_);
            l->set_level(level);
        }
    }
    ~LogCapture() {
        for (std::size_t i = 0; i < loggers_.size(); ++i) {
            std::erase(loggers_[i]->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_));
            loggers_[i]->set_level(levels_[i]);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far, each with its line end.
    std::vector<std::string> lines() const { return sink_->lines(); }
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }
    // Whether `line` ("level|message") was written.
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line + "\n" || l == line || l == line + "\r\n") return true;
        return false;
    }
    // The lines written after the last clear().
    void clear() { drop_ = lines().size(); }
    std::vector<std::string> since_clear() const {
        auto all = lines();
        return {all.begin() + static_cast<long>(std::min(drop_, all.size())), all.end()};
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t out;
            formatter_->format(msg, out);
            lines_.emplace_back(out.data(), out.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
    std::vector<spdlog::logger*> loggers_;
    std::vector<spdlog::level::level_enum> levels_;
    std::size_t drop_ = 0;
};
