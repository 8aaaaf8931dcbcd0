#pragma once
// The console's HTTP/1.1 server (Boost.Beast, asynchronous, one event loop on the thread that
// calls run()). It turns each request into a console::Request (query string and urlencoded or
// multipart body as arguments, header names in lower case), hands it to the dispatch function
// and writes its Answer. Keep-alive is honoured.
//
// Limits: a request head of at most 16 KiB and a body of at most 4 MiB (else 431/413 and the
// connection closes); a new connection has 10 seconds for its first request head, each later
// read and each write has 30 seconds, an idle keep-alive connection is closed after 30
// seconds; at most 512 connections at once and at most 64 from one client address (more are
// closed at accept), so that idle sockets from one address never shut out another.
// A slow or idle client never holds up another: nothing on the loop waits for a socket.
//
// Transfer-Encoding: only "chunked" alone, without a Content-Length, is read; any other coding
// (gzip, "chunked, identity", ...) is answered 400 and the connection closes, so that a body
// is never read as the next request.
//
// An answer with a delay (Answer::delay) is written that much later from a timer; the loop
// serves other connections meanwhile.
#include <functional>
#include <memory>
#include <string>

#include "console/handler.h"

namespace console {

using Dispatch = std::function<Answer(Request&)>;

class HttpServer {
public:
    static constexpr std::size_t max_head_bytes = 16 * 1024;
    static constexpr std::size_t max_body_bytes = 4 * 1024 * 1024;
    static constexpr int io_timeout_s = 30;
    static constexpr int first_head_timeout_s = 10;
    static constexpr std::size_t max_connections = 512;
    static constexpr std::size_t max_connections_per_address = 64;

    explicit HttpServer(Dispatch dispatch);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address:port; throws std::runtime_error with the failure's text when the port
    // cannot be bound. Returns the bound port (useful when 0 was asked).
    int listen(int port, const std::string& address = "0.0.0.0");
    // Runs the event loop on the calling thread until stop().
    void run();
    // Ends run() (any thread).
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace console
