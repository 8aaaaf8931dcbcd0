/*
 * Serves the console over HTTP/1.1 with Boost.Beast. The acceptor admits a connection only within
 * a total bound and a per-address bound. Each admitted connection reads one request at a time,
 * converts it to a Request, passes it to the dispatch function and writes the resulting Answer.
 * Impl holds the io_context, the acceptor and the connection counts; accept and each Connection's
 * destructor share those counts. listen must come before run, and run serves on the calling thread
 * until stop. Framing and size errors get a status page and the connection closes; time-outs and
 * resets close silently.
 */
#include "console/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/logging.h"
#include "base/text.h"
#include "console/console_app.h"
#include "console/request_parse.h"

namespace console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Query arguments are parsed before body arguments, which gives the arrival order that
// Request::args promises. path is decoded, target is kept as sent.
Request to_request(const http::request<http::string_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = percent_decode(std::string_view(r.target).substr(0, q));
    // With no '?', substr(0, npos) above takes the whole target as the path.
    if (q != std::string::npos) parse_urlencoded(std::string_view(r.target).substr(q + 1), r.args);
    for (const auto& f : req.base())
        r.headers.emplace_back(
            base::lower(std::string_view(f.name_string().data(), f.name_string().size())),
            std::string(f.value()));
    r.body = req.body();
    // The type is lowered only for matching. The boundary is read from the unlowered header,
    // because its letters must match the delimiter lines in the body.
    const std::string type = base::lower(std::string(req[http::field::content_type]));
    // Any other body type, JSON for instance, adds no arguments and is left in r.body for the
    // handler.
    if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
        parse_urlencoded(r.body, r.args);
    } else if (type.find("multipart/form-data") != std::string::npos) {
        if (auto boundary =
                header_parameter(std::string(req[http::field::content_type]), "boundary"))
            parse_multipart(r.body, *boundary, r.args);
    }
    return r;
}

http::response<http::string_body> to_response(Answer&& a, unsigned version, bool keep_alive,
                                              bool head) {
    // The Answer's status is cast straight to Beast's status enum.
    http::response<http::string_body> res{static_cast<http::status>(a.status), version};
    res.set(http::field::server, "Lumora");
    res.set(http::field::content_type, a.content_type);
    bool cache_set = false;
    for (auto& [name, value] : a.headers) {
        // A handler's own Cache-Control wins; otherwise no-store is added below.
        if (beast::iequals(name, "Cache-Control")) cache_set = true;
        res.insert(name, value);
    }
    if (!cache_set) res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "SAMEORIGIN");
    res.keep_alive(keep_alive);
    // A HEAD answer carries the Content-Length of the body a GET would get, but no body.
    if (head) {
        res.content_length(a.body.size());
    } else {
        res.body() = std::move(a.body);
        res.prepare_payload();
    }
    return res;
}

// True when the request's Transfer-Encoding, if it has one, is "chunked" alone (any letter
// case, blanks and empty list elements ignored, over every Transfer-Encoding field) and comes
// without a Content-Length (two framings of one body would let a body pass as a request).
bool transfer_encoding_readable(const http::request<http::string_body>& req) {
    // Example: "gzip, chunked" counts 2 codings and is refused. " Chunked ," counts 1 and passes
    // unless a Content-Length is also present.
    int codings = 0;
    bool chunked = false;
    for (const auto& f : req.base()) {
        if (f.name() != http::field::transfer_encoding) continue;
        const std::string_view value(f.value().data(), f.value().size());
        std::size_t start = 0;
        // The loop uses <= so a value ending in ',' still visits its empty last element, which is
        // skipped. The loop ends once start passes the end.
        while (start <= value.size()) {
            std::size_t end = value.find(',', start);
            if (end == std::string_view::npos) end = value.size();
            std::string_view item = value.substr(start, end - start);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (!item.empty()) {
                ++codings;
                chunked = beast::iequals(item, "chunked");
            }
            start = end + 1;
        }
    }
    // No Transfer-Encoding at all: framing is left to Content-Length and the parser.
    if (codings == 0) return true;
    return codings == 1 && chunked && req.find(http::field::content_length) == req.end();
}

}  // namespace

struct HttpServer::Impl {
    explicit Impl(Dispatch d) : dispatch(std::move(d)), acceptor(ioc) {}

    Dispatch dispatch;
    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::atomic<std::size_t> connections{0};
    std::mutex per_address_mutex;
    std::map<asio::ip::address, std::size_t> per_address;  // open connections by client address

    // Counts a new connection from `address`; false (nothing counted) when the server or that
    // address is at its bound.
    bool admit(const asio::ip::address& address) {
        // One lock covers both counts, so checking and raising the total and the per-address count
        // happen as one step.
        std::lock_guard lock(per_address_mutex);
        if (connections.load() >= HttpServer::max_connections) return false;
        // operator[] creates a zero entry for a new address. release erases it again once it falls
        // back to zero.
        std::size_t& n = per_address[address];
        if (n >= HttpServer::max_connections_per_address) return false;
        ++n;
        ++connections;
        return true;
    }
    void release(const asio::ip::address& address) {
        std::lock_guard lock(per_address_mutex);
        --connections;
        auto it = per_address.find(address);
        // Erasing at zero keeps the map from holding every address ever seen.
        if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }

    void accept();
};

namespace {

// Each pending asynchronous operation holds a shared_ptr to the connection. When none is pending
// the connection is destroyed, and its destructor returns its admission.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `address` has been admitted by the server (Impl::admit) and is released here.
    Connection(tcp::socket socket, asio::ip::address address, HttpServer::Impl& server)
        : stream_(std::move(socket)),
          timer_(stream_.get_executor()),
          address_(std::move(address)),
          server_(server) {}
    ~Connection() { server_.release(address_); }

    void start() { read(); }

private:
    void read() {
        // A parser holds a single message, so a fresh one with the size limits is made for every
        // request on a kept-alive connection.
        parser_.emplace();
        parser_->header_limit(HttpServer::max_head_bytes);
        parser_->body_limit(HttpServer::max_body_bytes);
        // A connection that never sends a request holds its place only briefly.
        stream_.expires_after(std::chrono::seconds(served_ ? HttpServer::io_timeout_s
                                                           : HttpServer::first_head_timeout_s));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    // A client that waits for "100 Continue" before it sends its body (curl does so for
    // bodies above 1 KiB) gets it at once instead of after its own time-out.
    void on_header(beast::error_code ec) {
        if (ec) return on_read(ec);
        const auto& req = parser_->get();
        // Refused before any body is read. The 400 goes out without keep-alive, so the connection
        // closes after it.
        if (!transfer_encoding_readable(req)) {
            write(to_response(ConsoleApp::status_page(400), 11, false, false));
            return;
        }
        stream_.expires_after(std::chrono::seconds(HttpServer::io_timeout_s));
        const bool wants_continue = beast::iequals(req[http::field::expect], "100-continue");
        // A parser that is done after the header has no body to read, so no 100 Continue is sent.
        if (parser_->is_done() || !wants_continue) return read_body();
        static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(continue_line),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->read_body();
                          });
    }

    void read_body() {
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        // Client hang-ups and time-outs close without an answer.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::connection_reset || ec == asio::error::eof) {
            close();
            return;
        }
        if (ec) {
            int status = 400;
            // header_limit maps to 431 and body_limit to 413; any other parse error stays 400.
            if (ec == http::error::header_limit) status = 431;
            if (ec == http::error::body_limit) status = 413;
            Answer a = ConsoleApp::status_page(status);
            if (status == 431)
                a.body = "<html><body>431: Request Header Fields Too Large</body></html>";
            write(to_response(std::move(a), 11, false, false));
            return;
        }
        const auto& req = parser_->get();
        served_ = true;
        Request r = to_request(req);
        r.remote_address = address_.to_string();
        Answer a;
        // A dispatch that throws still gets an answer: the 500 page.
        try {
            a = server_.dispatch(r);
        } catch (const std::exception& e) {
            LOGP_ERROR("{}", e.what());
            a = Answer::server_error();
        }
        // after_sent is taken out before the Answer is moved into the response, so it survives to
        // run after the write.
        after_sent_ = std::move(a.after_sent);
        const auto delay = a.delay;
        auto res = to_response(std::move(a), req.version(), req.keep_alive(),
                               req.method() == http::verb::head);
        // Example: a 500 ms delay parks the response in response_ and arms the timer; send runs
        // when it fires, and the connection is not read meanwhile.
        if (delay.count() <= 0) return write(std::move(res));
        response_ = std::move(res);
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // A failed or cancelled wait closes the connection without writing the held answer.
            if (ec) return self->close();
            self->send();
        });
    }

    void write(http::response<http::string_body>&& res) {
        response_ = std::move(res);
        send();
    }

    // Writes response_, then reads the next request or closes.
    void send() {
        stream_.expires_after(std::chrono::seconds(HttpServer::io_timeout_s));
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              // std::exchange makes after_sent run exactly once, whether the write
                              // succeeded or failed, and before the close or the next read.
                              if (auto after = std::exchange(self->after_sent_, nullptr)) after();
                              // keep_alive is false when the client asked to close and on every
                              // error page written here.
                              if (ec || !self->response_.keep_alive()) {
                                  self->close();
                                  return;
                              }
                              self->read();
                          });
    }

    void close() {
        beast::error_code ignored;
        // Errors of shutdown and close are ignored because the connection is being dropped either
        // way.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    asio::steady_timer timer_;  // holds a delayed answer
    asio::ip::address address_;
    bool served_ = false;  // a request has been read on this connection
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::function<void()> after_sent_;  // the answer's after_sent, run once it is written
    HttpServer::Impl& server_;
};

}  // namespace

void HttpServer::Impl::accept() {
    // Each accepted socket gets its own strand, so one connection's handlers never run at the same
    // time.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        // operation_aborted means the acceptor was closed or stopped, so accepting is not
        // re-armed.
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            beast::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            // An unknown peer address or a reached bound closes the socket without any answer.
            if (peer_ec || !admit(peer.address())) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Connection>(std::move(socket), peer.address(), *this)->start();
            }
        }
        // Accepting is re-armed after every other outcome, accept errors included, so one failure
        // does not stop the server.
        accept();
    });
}

HttpServer::HttpServer(Dispatch dispatch) : impl_(std::make_unique<Impl>(std::move(dispatch))) {}

HttpServer::~HttpServer() = default;

int HttpServer::listen(int port, const std::string& address) {
    beast::error_code ec;
    // port is cast to unsigned short; an address text that does not parse is reported with its
    // text.
    const tcp::endpoint ep{asio::ip::make_address(address, ec), static_cast<unsigned short>(port)};
    if (ec) throw std::runtime_error(address + " is no IP address: " + ec.message());
    auto& a = impl_->acceptor;
    if (a.open(ep.protocol(), ec); ec) throw std::runtime_error(ec.message());
    // reuse_address lets a restarted process bind the port while old connections linger in
    // TIME_WAIT.
    if (a.set_option(asio::socket_base::reuse_address(true), ec); ec)
        throw std::runtime_error(ec.message());
    if (a.bind(ep, ec); ec) throw std::runtime_error(ec.message());
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
        throw std::runtime_error(ec.message());
    impl_->accept();
    // The actual bound port is returned, so listen(0, ...) reports the port the system chose.
    return a.local_endpoint().port();
}

void HttpServer::run() {
    // Blocks the calling thread. Every completion handler, dispatch included, runs on the threads
    // that call run.
    impl_->ioc.run();
}

void HttpServer::stop() {
    // Makes run return. Connections and pending operations are left as they are.
    impl_->ioc.stop();
}

}  // namespace console
