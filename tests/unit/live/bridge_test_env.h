#pragma once
// Shared set-up of the bridge tests: the log lines of both loggers (bridge_logs) and a live-feed
// server on a free port.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/settings.h"
#include "common/log_capture.h"
#include "live/live_feed.h"

// The bridge writes to both process loggers.
inline std::vector<spdlog::logger*> bridge_loggers() {
    return {base::logger_p.get(), base::logger_c.get()};
}

// The process's live-feed server, started once on a free port.
inline int live_feed_port() {
    static int port = [] {
        auto s = live::live_feed::create_server(0);
        if (s->bind()) return 0;
        s->start_thread();
        return s->port();
    }();
    return port;
}
