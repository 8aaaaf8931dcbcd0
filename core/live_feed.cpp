// The live-feed WebSocket server. Boost.Beast stays in this one translation unit.
#include "live_feed.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bytes_literal.h"
#include "clock.h"
#include "logging.h"
#include "session_store.h"
#include "settings.h"

namespace live_feed {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Lowercases byte by byte in the "C" sense; the cast to unsigned char keeps bytes above 127 from
// reaching std::tolower as negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string host_part(std::string_view hostport) {
    // A bracketed IPv6 host keeps its brackets, so "[::1]:8080" gives "[::1]". A "[" with no
    // closing "]" gives an empty string, which origin_matches_host never accepts.
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        return close == std::string_view::npos ? std::string() : lower(hostport.substr(0, close + 1));
    }
    // Everything before the first ':' is taken, so "Example.com:8080" gives "example.com". A text
    // with no ':' is taken whole.
    return lower(hostport.substr(0, hostport.find(':')));
}

// The Server header of the handshake answer.
constexpr char server_name[] = "Lumora";

// Read and lowercased on every call, so "Disabled" also counts, and a change of the setting shows
// at the next session check.
bool login_disabled() { return lower(globalvar::web_authentication) == "disabled"; }

}  // namespace

// Only the quoted form lumora="…" is found. For `a=1; lumora="abc|def"` the result is "abc|def".
// An unquoted value, or a missing closing quote, gives nothing.
std::optional<std::string> quoted_cookie_value(std::string_view cookie_header) {
    const std::string needle = std::string(sessions::cookie_name) + "=\"";
    auto pos = cookie_header.find(needle);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += needle.size();
    auto end = cookie_header.find('"', pos);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(cookie_header.substr(pos, end - pos));
}

bool origin_matches_host(std::string_view origin, std::string_view host_header) {
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view rest = origin.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('/'));
    std::string origin_host = host_part(rest);
    return !origin_host.empty() && origin_host == host_part(host_header);
}

// ---------------------------------------------------------------------------------------------

class Connection;

// One io_context runs on the single thread started by start_thread. The acceptor, the sweep timer
// and every connection's operations are all driven from that thread.
struct WebsocketServer::Impl {
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer sweep_timer{ioc};
    int port = 0;
    std::thread thread;

    mutable std::mutex clients_mutex;
    // Holds only connections whose WebSocket handshake succeeded. Refused or failed connections
    // are never listed.
    std::vector<std::shared_ptr<Connection>> clients;
    // Pre-incremented in on_request, so the first id is 1. An upgrade request that is later
    // refused still uses up an id.
    std::atomic<std::int64_t> next_id{0};

    mutable std::mutex event_mutex;
    // Maps the text after "routepublish" to the id of the last connection that sent it. A later
    // sender with the same key replaces the earlier one, and nothing here ever removes entries.
    std::map<std::string, std::int64_t> event_client;

    void do_accept();
    void sweep();
    void add(const std::shared_ptr<Connection>& c);
    void remove(const Connection* c);
    // Callers get a copy, so they can call close() on an entry. close() locks clients_mutex again
    // through remove(), which would deadlock if the list itself were being iterated under the
    // lock.
    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::lock_guard l(clients_mutex);
        return clients;
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, WebsocketServer::Impl& server)
        : ws_(std::move(socket)), server_(server) {
        beast::error_code ec;
        auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        // The address is used only in log lines and clients(); "?" stands in when the peer's
        // endpoint cannot be read.
        address_ = ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    std::int64_t id() const { return id_; }
    const std::string& address() const { return address_; }

    void start() {
        // The request head may be at most 8 KiB and must arrive within 30 seconds. The lambda
        // holds a shared_ptr, which keeps the connection alive until the read completes.
        parser_.header_limit(8192);
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
        http::async_read(ws_.next_layer(), buffer_, parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_request(ec);
                         });
    }

    // True while the console may still receive: login disabled, or its session is alive.
    bool session_valid() const {
        // Called both from the io thread (sweep) and from sender threads. It checks the store on
        // each call, so an ended or expired session is noticed at the next message.
        if (login_disabled()) return true;
        if (!session_id_) return false;
        sessions::SessionStore* store = sessions::sessionStore();
        return store && store->session_alive(*session_id_, lumora::epoch_s());
    }

    // Queues one frame; never waits. A console that cannot keep up is dropped.
    void enqueue(std::shared_ptr<const std::string> frame) {
        bool start_writing = false;
        // On overflow, closed_ is set under the lock before close() runs. Concurrent enqueue calls
        // then return early instead of queueing more.
        bool overflow = false;
        {
            std::lock_guard l(send_mutex_);
            if (closed_) return;
            if (queue_.size() >= WebsocketServer::max_queued_frames ||
                queued_bytes_ + frame->size() > WebsocketServer::max_queued_bytes) {
                overflow = true;
                closed_ = true;
            } else {
                queued_bytes_ += frame->size();
                queue_.push_back(std::move(frame));
                // start_writing is set only when no write chain is running. This keeps at most one
                // async_write outstanding on the stream, which Beast requires.
                if (!writing_) writing_ = start_writing = true;
            }
        }
        if (overflow) {
            logger_p->info("UI WS: Dropping UI WS client {}: it does not keep up with the feed",
                           address_);
            close();
        } else if (start_writing) {
            // do_write is posted to the connection's strand instead of being called here, because
            // enqueue runs on foreign threads.
            net::post(ws_.get_executor(), [self = shared_from_this()] { self->do_write(); });
        }
    }

    // Ends the connection from any thread; the read loop then takes it off the list.
    void close() {
        {
            std::lock_guard l(send_mutex_);
            closed_ = true;
        }
        // The socket is shut down on the strand so it cannot race with a pending read or write.
        // Errors are ignored, so a second close() does no harm.
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            auto& sock = beast::get_lowest_layer(self->ws_).socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        });
        // The connection leaves the list at once. Pending handlers still hold shared_ptrs, which
        // keeps the object alive until they finish.
        server_.remove(this);
    }

private:
    void on_request(beast::error_code ec) {
        // On an error or a non-upgrade request nothing is answered. The connection is destroyed
        // once the last handler's shared_ptr goes away.
        if (ec) return;  // not a whole request head: the connection ends
        auto& req = parser_.get();
        if (!websocket::is_upgrade(req)) return;
        id_ = ++server_.next_id;

        auto origin = req.find(http::field::origin);
        // A request with no Origin header is accepted. Only an Origin that is present and names
        // another host is refused.
        if (origin != req.end() &&
            !origin_matches_host(std::string_view(origin->value().data(), origin->value().size()),
                                 std::string_view(req[http::field::host].data(),
                                                  req[http::field::host].size()))) {
            logger_p->info("UI WS: Refused UI WS client {}: Origin {} is not this console", address_,
                           std::string(origin->value()));
            refuse();
            return;
        }
        if (!new_client(std::string(req[http::field::cookie]))) {
            logger_p->info("Disconnecting UI WS client: {}", address_);
            refuse();
            return;
        }
        // The TCP deadline is removed here because the WebSocket timeouts below take over: 30 s
        // for the handshake and 60 s of idleness, with keep-alive pings.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = std::chrono::seconds(60);
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.auto_fragment(false);
        ws_.text(true);
        // Frames go out as unfragmented text messages, and incoming messages larger than 1 MiB end
        // the read with an error.
        ws_.read_message_max(1 << 20);
        // The answer names no library and no version: Beast writes its own Server header
        // unless one is set, so the product's name stands in its place.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, server_name); }));
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            // Only after a successful handshake does the connection join the list and start
            // reading. A failed handshake leaves it unlisted, to be freed.
            self->server_.add(self);
            self->do_read();
        });
    }

    // The session check of a new browser.
    bool new_client(const std::string& cookie) {
        logger_p->debug("UI WS Connecting from {}", address_);
        try {
            if (auto signed_value = quoted_cookie_value(cookie)) {
                if (auto sid = sessions::decode_signed_value(sessions::cookie_name, *signed_value)) {
                    sessions::SessionStore* store = sessions::sessionStore();
                    if (auto data = store ? store->get_session(*sid) : std::nullopt) {
                        sessions::SessionData shown = *data;
                        if (shown.is_object()) shown.erase("access_token");
                        logger_p->debug("UI WS Connected from {}: {}", address_,
                                        shown.dump(-1, ' ', false,
                                                   nlohmann::ordered_json::error_handler_t::replace));
                        session_id_ = *sid;
                    }
                }
            }
        } catch (const std::exception& e) {
            LOGP_ERROR("Error connecting UI WS Client:{}", e.what());
            session_id_.reset();
        }
        return session_valid();
    }

    void refuse() {
        // The 11 means HTTP/1.1. The response is captured in the completion lambda so its buffers
        // outlive the async write. After writing, only a shutdown is done; the socket closes when
        // the connection is destroyed.
        auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
        res->set(http::field::content_type, "text/plain");
        res->set(http::field::connection, "close");
        res->body() = "Forbidden";
        res->prepare_payload();
        http::async_write(ws_.next_layer(), *res,
                          [self = shared_from_this(), res](beast::error_code, std::size_t) {
                              beast::error_code ec;
                              beast::get_lowest_layer(self->ws_).socket().shutdown(
                                  tcp::socket::shutdown_both, ec);
                          });
    }

    void do_read() {
        ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        // Any read error, including a clean close from the browser, marks the connection closed so
        // that queued frames stop being written, then takes it off the list.
        if (ec) {
            if (ec == websocket::error::closed)
                logger_p->debug("UI WS Client asked to close connection");
            else
                logger_p->debug("UI WS Client closed connection");
            {
                std::lock_guard l(send_mutex_);
                closed_ = true;
            }
            server_.remove(this);
            return;
        }
        std::string message = beast::buffers_to_string(read_buffer_.data());
        // The buffer is emptied after each message so the next read does not append to it.
        read_buffer_.consume(read_buffer_.size());
        static constexpr std::string_view route = "routepublish";
        // Only messages that start with "routepublish" do anything: the rest of the text becomes
        // the key in event_client. All other messages are ignored.
        if (message.compare(0, route.size(), route) == 0) {
            std::lock_guard l(server_.event_mutex);
            server_.event_client[message.substr(route.size())] = id_;
        }
        do_read();
    }

    void do_write() {
        std::shared_ptr<const std::string> frame;
        {
            std::lock_guard l(send_mutex_);
            // Clears writing_ under the same lock that enqueue uses to set it. A frame queued just
            // after this point therefore starts a new chain rather than being stranded.
            if (queue_.empty() || closed_) {
                writing_ = false;
                return;
            }
            // The frame stays at the front of the queue until its write completes. It counts
            // against the bounds until then, and on_write pops it.
            frame = queue_.front();
        }
        ws_.async_write(net::buffer(*frame),
                        [self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
                            self->on_write(ec, frame->size());
                        });
    }

    void on_write(beast::error_code ec, std::size_t size) {
        if (ec) {
            logger_p->debug("UI WS: sending to UI WS client {} failed: {}", address_, ec.message());
            close();
            return;
        }
        {
            std::lock_guard l(send_mutex_);
            if (!queue_.empty()) queue_.pop_front();
            // The min keeps the byte count from wrapping below zero. In normal use it subtracts
            // exactly the size that enqueue added.
            queued_bytes_ -= std::min(queued_bytes_, size);
        }
        do_write();
    }

    websocket::stream<beast::tcp_stream> ws_;
    WebsocketServer::Impl& server_;
    beast::flat_buffer buffer_;
    beast::flat_buffer read_buffer_;
    http::request_parser<http::empty_body> parser_;
    std::int64_t id_ = 0;
    std::string address_;
    std::optional<std::string> session_id_;

    std::mutex send_mutex_;  // guards the queue and the flags, never held across a write
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

void WebsocketServer::Impl::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard l(clients_mutex);
    clients.push_back(c);
}

void WebsocketServer::Impl::remove(const Connection* c) {
    std::lock_guard l(clients_mutex);
    // Matched by address, because close() and on_read only have `this`. A connection that is not
    // listed is simply not found.
    std::erase_if(clients, [c](const auto& p) { return p.get() == c; });
}

void WebsocketServer::Impl::do_accept() {
    // Each connection gets its own strand. Accepting continues after every accepted socket.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            // operation_aborted means the acceptor was closed or the io_context was stopped, so
            // accepting ends. Other errors are retried after 100 ms, and the timer keeps itself
            // alive through its own capture.
            if (ec == net::error::operation_aborted) return;
            LOGP_ERROR("UI WS WebSocketsServer: {}", ec.message());
            auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(100));
            timer->async_wait([this, timer](beast::error_code) { do_accept(); });
            return;
        }
        std::make_shared<Connection>(std::move(socket), *this)->start();
        do_accept();
    });
}

// Drops the consoles whose session has ended, every few seconds.
void WebsocketServer::Impl::sweep() {
    // Re-armed every 2 seconds from inside its own handler. It stops when the wait fails, as it
    // does when the io_context is stopped.
    sweep_timer.expires_after(std::chrono::seconds(2));
    sweep_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        for (auto& c : snapshot())
            if (!c->session_valid()) c->close();
        sweep();
    });
}

// ---------------------------------------------------------------------------------------------

WebsocketServer::WebsocketServer(int port) : impl_(std::make_unique<Impl>()) { impl_->port = port; }

WebsocketServer::~WebsocketServer() {
    // The io_context is stopped before the join, so run_forever returns and the thread can end.
    // Without the stop, the join would wait forever.
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::optional<std::string> WebsocketServer::bind() {
    try {
        // The server listens on every IPv4 address. Port 0 lets the system choose a port, which is
        // read back below. On failure the acceptor is closed and the message returned; nullopt
        // means the bind succeeded.
        tcp::endpoint ep(net::ip::address_v4::any(), static_cast<unsigned short>(impl_->port));
        impl_->acceptor.open(ep.protocol());
        impl_->acceptor.set_option(net::socket_base::reuse_address(true));
        impl_->acceptor.bind(ep);
        impl_->acceptor.listen(5);
        impl_->port = impl_->acceptor.local_endpoint().port();
        return std::nullopt;
    } catch (const std::exception& e) {
        beast::error_code ec;
        impl_->acceptor.close(ec);
        return std::string(e.what());
    }
}

int WebsocketServer::port() const { return impl_->port; }

void WebsocketServer::run_forever() {
    logger_p->debug("UI WS: Listening on port {} for clients..", impl_->port);
    impl_->do_accept();
    impl_->sweep();
    // ioc.run() returns normally only when it is stopped or has no work left. An exception
    // escaping a handler is logged and the loop is resumed.
    for (;;) {
        try {
            impl_->ioc.run();
            return;
        } catch (const std::exception& e) {
            LOGP_ERROR("UI WS WebSocketsServer: {}", e.what());
        }
    }
}

void WebsocketServer::start_thread() {
    // The thread uses `this`, so the server must outlive it; the destructor stops the io_context
    // and joins the thread.
    impl_->thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "daemon");
        run_forever();
    });
}

void WebsocketServer::send_message_to_all(const std::string& utf8_text) {
    // Text that is not valid UTF-8 is dropped whole. Otherwise one shared frame buffer is queued
    // for every console whose session is still alive, and the rest are closed.
    if (!is_valid_utf8(utf8_text)) {
        LOGP_ERROR("UI WS: Cannot send message, message is not valid UTF-8");
        return;
    }
    auto frame = std::make_shared<const std::string>(utf8_text);
    for (auto& c : impl_->snapshot()) {
        if (!c->session_valid()) {
            logger_p->info("Disconnecting UI WS client: {}", c->address());
            c->close();
            continue;
        }
        c->enqueue(frame);
    }
}

void WebsocketServer::send_message(std::int64_t client_id, const std::string& utf8_text) {
    if (!is_valid_utf8(utf8_text)) {
        LOGP_ERROR("UI WS: Cannot send message, message is not valid UTF-8");
        return;
    }
    for (auto& c : impl_->snapshot()) {
        if (c->id() != client_id) continue;
        if (!c->session_valid()) {
            c->close();
            // A connection with an ended session is closed, and the loop leaves through the break
            // to the throw below, just as when the id is not found.
            break;
        }
        c->enqueue(std::make_shared<const std::string>(utf8_text));
        return;
    }
    throw std::runtime_error("UI WS client " + std::to_string(client_id) + " is not connected");
}

std::vector<LiveFeedClient> WebsocketServer::clients() const {
    std::vector<LiveFeedClient> out;
    // Lists the connections that have finished their handshake and are not yet removed, each with
    // its id and peer address.
    for (auto& c : impl_->snapshot()) out.push_back(LiveFeedClient{c->id(), c->address()});
    return out;
}

std::optional<std::int64_t> WebsocketServer::event_client(const std::string& key) const {
    std::lock_guard l(impl_->event_mutex);
    auto it = impl_->event_client.find(key);
    // Nothing when no connection has sent "routepublish" followed by this key. Otherwise it
    // returns the last sender's id, which may belong to a connection that has since gone away.
    if (it == impl_->event_client.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------

namespace {
std::mutex g_server_mutex;
std::shared_ptr<WebsocketServer> g_server;
}  // namespace

std::shared_ptr<WebsocketServer> server() {
    std::lock_guard l(g_server_mutex);
    return g_server;
}

std::shared_ptr<WebsocketServer> create_server(int port) {
    // Replaces any earlier global server; the earlier one is destroyed once its last shared_ptr is
    // released.
    auto s = std::make_shared<WebsocketServer>(port);
    std::lock_guard l(g_server_mutex);
    g_server = s;
    return s;
}

void send_message_to_all(const std::string& utf8_text) {
    // Does nothing until create_server has run.
    if (auto s = server()) s->send_message_to_all(utf8_text);
}

}  // namespace live_feed
