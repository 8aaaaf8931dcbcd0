// The live-feed WebSocket server. Boost.Beast stays in this one translation unit.
#include "live/live_feed.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/bytes_literal.h"
#include "base/clock.h"
#include "base/ini_reader.h"
#include "base/logging.h"
#include "base/netaddr.h"
#include "base/settings.h"
#include "base/text.h"
#include "live/session_store.h"

namespace live::live_feed {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string host_part(std::string_view hostport) {
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        return close == std::string_view::npos ? std::string()
                                               : base::ini::lower(hostport.substr(0, close + 1));
    }
    return base::ini::lower(hostport.substr(0, hostport.find(':')));
}

bool login_disabled() {
    return base::ini::lower(base::globalvar::settings().web_authentication) == "disabled";
}

}  // namespace

std::optional<std::string> quoted_cookie_value(std::string_view cookie_header) {
    const auto value = base::cookie(cookie_header, sessions::cookie_name);
    if (!value || value->size() < 2 || value->front() != '"' || value->back() != '"')
        return std::nullopt;
    return std::string(value->substr(1, value->size() - 2));
}

bool origin_is_console(std::string_view origin, std::string_view host_header, int ui_http_port) {
    const std::string host = host_part(host_header);
    if (host.empty()) return false;
    const std::string o = base::ini::lower(origin);
    const std::string port = ":" + std::to_string(ui_http_port);
    for (const std::string scheme : {"http://", "https://"}) {
        if (o == scheme + host + port) return true;
        // The default port of the scheme is left out of an origin.
        if ((scheme == "http://" && ui_http_port == 80) ||
            (scheme == "https://" && ui_http_port == 443))
            if (o == scheme + host) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

class Connection;

// A bytes bound that lets a message larger than itself through: the bytes held may exceed the
// bound by the largest such message held, so a large message and the ones after it wait as a
// reader takes them, and only what a reader leaves waiting beyond that counts as falling
// behind. Not thread-safe (its owner's lock guards it).
class ByteBound {
public:
    explicit ByteBound(std::size_t bytes) : bytes_(bytes) {}
    // Whether `size` more bytes fit beside the `held` ones.
    bool fits(std::size_t held, std::size_t size) const {
        std::size_t largest = size > bytes_ ? size : 0;
        if (!large_.empty()) largest = std::max(largest, *large_.rbegin());
        return held + size <= bytes_ + largest;
    }
    void added(std::size_t size) {
        if (size > bytes_) large_.insert(size);
    }
    void removed(std::size_t size) {
        if (size <= bytes_) return;
        if (auto it = large_.find(size); it != large_.end()) large_.erase(it);
    }

private:
    std::size_t bytes_;
    std::multiset<std::size_t> large_;  // the sizes held that are larger than the bound
};

struct WebsocketServer::Impl {
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer sweep_timer{ioc};
    int port = 0;
    std::thread thread;

    mutable std::mutex clients_mutex;
    std::vector<std::shared_ptr<Connection>> clients;
    std::atomic<std::int64_t> next_id{0};

    mutable std::mutex event_mutex;
    std::map<std::string, std::int64_t> event_client;

    // Bytes of the messages handed to the live-feed thread and not yet made, and their bound
    // (guarded by outgoing_mutex).
    std::size_t pending_bytes = 0;
    ByteBound pending_bound{max_queued_bytes};

    // A message handed to the live-feed thread: `make` gives its frame there (nullptr: none),
    // for every console (`to` null) or for `to` only. `size` counts towards pending_bytes.
    struct Outgoing {
        std::function<std::shared_ptr<const std::string>()> make;
        std::size_t size = 0;
        std::shared_ptr<Connection> to;
    };
    // The messages handed over and not yet taken by the live-feed thread, in the order of the
    // calls. The thread takes them in runs (one posted handler per run, not one per message),
    // so that the writes to the consoles take turns with the making of the frames.
    std::mutex outgoing_mutex;
    std::deque<Outgoing> outgoing;
    bool drain_posted = false;
    static constexpr std::size_t messages_per_run = 512;

    void do_accept();
    // Hands a broadcast to the live-feed thread: `make` gives the frame there (nullptr: none).
    void post_broadcast(std::function<std::shared_ptr<const std::string>()> make, std::size_t size);
    // Hands any message over (the one place that keeps the order of the calls), within the
    // bound of what waits for the live-feed thread: past it, the thread has fallen a whole send
    // queue behind, and every console is dropped.
    void hand_over(Outgoing message);
    // On the live-feed thread: makes the frames of one run and queues them for every console
    // whose session is alive (or for the one they are for).
    void drain();
    void sweep();
    void add(const std::shared_ptr<Connection>& c);
    void remove(const Connection* c);
    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::lock_guard l(clients_mutex);
        return clients;
    }
};

// One browser. The handshake answer and the frames are written here rather than by Beast's
// WebSocket stream: the answer is exactly the status line, Upgrade, Connection and
// Sec-WebSocket-Accept (Beast would add a Server header naming itself and its version), and
// the frames are as simple as the feed needs (server frames unmasked and unfragmented, one
// text frame per message; browser frames must be masked and are read whole).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, WebsocketServer::Impl& server)
        : stream_(std::move(socket)), server_(server) {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        address_ =
            ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    std::int64_t id() const { return id_; }
    const std::string& address() const { return address_; }

    void start() {
        parser_.header_limit(8192);
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_request(ec);
                         });
    }

    // True while the console may still receive: login disabled, or its session is alive.
    bool session_valid() const {
        if (login_disabled()) return true;
        if (!session_id_) return false;
        sessions::SessionStore* store = sessions::sessionStore();
        return store && store->session_alive(*session_id_, base::epoch_s());
    }

    // A frame of a run and the console it is for (nullptr: every console).
    struct Addressed {
        std::shared_ptr<const std::string> frame;
        const Connection* to = nullptr;
    };

    // Queues the frames of a run that are for this console, in their order; never waits. A
    // console that cannot keep up is dropped.
    void enqueue(const std::vector<Addressed>& frames) {
        bool start_writing = false;
        bool overflow = false;
        {
            std::lock_guard l(send_mutex_);
            if (closed_) return;
            for (const Addressed& a : frames) {
                if (a.to && a.to != this) continue;
                if (queue_.size() >= WebsocketServer::max_queued_frames ||
                    !bound_.fits(queued_bytes_, a.frame->size())) {
                    overflow = true;
                    closed_ = true;
                    break;
                }
                queued_bytes_ += a.frame->size();
                bound_.added(a.frame->size());
                queue_.push_back(a.frame);
            }
            if (!overflow && !queue_.empty() && !writing_) writing_ = start_writing = true;
        }
        if (overflow) {
            drop_lagging();
        } else if (start_writing) {
            net::post(stream_.get_executor(), [self = shared_from_this()] { self->do_write(); });
        }
    }

    // Drops a console that does not keep up with the feed.
    void drop_lagging() {
        base::logger_p->info("UI WS: Dropping UI WS client {}: it does not keep up with the feed",
                             address_);
        close();
    }

    // Ends the connection from any thread; the read loop then takes it off the list.
    void close() {
        {
            std::lock_guard l(send_mutex_);
            closed_ = true;
        }
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            auto& sock = self->stream_.socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
        });
        server_.remove(this);
    }

private:
    void on_request(beast::error_code ec) {
        if (ec) return;  // not a whole request head: the connection ends
        auto& req = parser_.get();
        if (!websocket::is_upgrade(req)) return;
        const std::string key(req[http::field::sec_websocket_key]);
        if (key.empty()) {
            base::logger_p->debug("UI WS Client tried to connect but was missing a key");
            return;
        }
        id_ = ++server_.next_id;

        const std::string_view host(req[http::field::host].data(), req[http::field::host].size());
        if (login_disabled() &&
            !base::host_is_own(host, base::globalvar::settings().ui_allowed_hosts)) {
            base::logger_p->info(
                "UI WS: Refused UI WS client {}: Host {} is no IP address, localhost or name of "
                "UI_ALLOWED_HOSTS",
                address_, std::string(host));
            refuse();
            return;
        }
        auto origin = req.find(http::field::origin);
        if (origin != req.end() &&
            !origin_is_console(
                std::string_view(origin->value().data(), origin->value().size()),
                std::string_view(req[http::field::host].data(), req[http::field::host].size()),
                base::globalvar::settings().ui_http_port)) {
            base::logger_p->info("UI WS: Refused UI WS client {}: Origin {} is not this console",
                                 address_, std::string(origin->value()));
            refuse();
            return;
        }
        if (!new_client(std::string(req[http::field::cookie]))) {
            base::logger_p->info("Disconnecting UI WS client: {}", address_);
            refuse();
            return;
        }
        auto answer = std::make_shared<std::string>(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept_value(key) + "\r\n\r\n");
        // On the list before the answer goes out, so that the client gets every message sent
        // once it has its answer; the frames sent meanwhile wait until the answer is written.
        {
            std::lock_guard l(send_mutex_);
            writing_ = true;
        }
        server_.add(shared_from_this());
        net::async_write(stream_, net::buffer(*answer),
                         [self = shared_from_this(), answer](beast::error_code ec, std::size_t) {
                             if (ec) {
                                 self->close();
                                 return;
                             }
                             self->stream_.expires_never();
                             beast::error_code ignored;
                             self->stream_.socket().set_option(net::socket_base::keep_alive(true),
                                                               ignored);
                             self->read_frame();
                             self->do_write();
                         });
    }

    // The Sec-WebSocket-Accept value of RFC 6455 for `key`.
    static std::string accept_value(const std::string& key) {
        const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3), '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                      SHA_DIGEST_LENGTH);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    // The session check of a new browser.
    bool new_client(const std::string& cookie) {
        base::logger_p->debug("UI WS Connecting from {}", address_);
        try {
            if (auto signed_value = quoted_cookie_value(cookie)) {
                if (auto sid =
                        sessions::decode_signed_value(sessions::cookie_name, *signed_value)) {
                    sessions::SessionStore* store = sessions::sessionStore();
                    if (auto data = store ? store->get_session(*sid) : std::nullopt) {
                        sessions::SessionData shown = *data;
                        if (shown.is_object()) shown.erase("access_token");
                        base::logger_p->debug(
                            "UI WS Connected from {}: {}", address_,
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
        auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
        res->set(http::field::content_type, "text/plain");
        res->set(http::field::connection, "close");
        res->body() = "Forbidden";
        res->prepare_payload();
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code, std::size_t) {
                              beast::error_code ec;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
                          });
    }

    // Calls `next` once the read buffer holds at least `n` bytes.
    template <class Next>
    void need(std::size_t n, Next next) {
        if (buffer_.size() >= n) {
            next();
            return;
        }
        stream_.async_read_some(buffer_.prepare(std::max<std::size_t>(n - buffer_.size(), 4096)),
                                [self = shared_from_this(), n, next = std::move(next)](
                                    beast::error_code ec, std::size_t got) mutable {
                                    if (ec) {
                                        self->end_reading(false);
                                        return;
                                    }
                                    self->buffer_.commit(got);
                                    self->need(n, std::move(next));
                                });
    }

    const unsigned char* bytes() const {
        return static_cast<const unsigned char*>(buffer_.data().data());
    }

    // The browser's frames, one after the other, as long as whole ones are buffered; then
    // reads on. A loop rather than a call per frame, so that a buffer holding thousands of small
    // frames costs no stack.
    void read_frame() {
        for (;;) {
            BrowserFrame f = live_feed::read_frame(bytes(), buffer_.size());
            switch (f.kind) {
                case BrowserFrame::Kind::incomplete:
                    need(f.needed, [this, self = shared_from_this()] { read_frame(); });
                    return;
                case BrowserFrame::Kind::message:
                    buffer_.consume(f.consumed);
                    on_message(f.payload);
                    continue;
                case BrowserFrame::Kind::close:
                    return end_reading(true);
                case BrowserFrame::Kind::ended:
                    return end_reading(false);
                case BrowserFrame::Kind::unmasked:
                    base::logger_p->debug("UI WS Client must always be masked");
                    return end_reading(false, false);
                case BrowserFrame::Kind::too_large:
                    base::logger_p->debug("UI WS Client sent a frame of {} bytes; closing",
                                          f.length);
                    return end_reading(false, false);
            }
        }
    }

    void on_message(const std::string& message) {
        static constexpr std::string_view route = "routepublish";
        if (message.compare(0, route.size(), route) == 0) {
            std::lock_guard l(server_.event_mutex);
            server_.event_client[message.substr(route.size())] = id_;
        }
    }

    // The browser closed (asked: a close frame) or the connection failed: it leaves the list.
    void end_reading(bool asked, bool log_closed = true) {
        if (asked)
            base::logger_p->debug("UI WS Client asked to close connection");
        else if (log_closed)
            base::logger_p->debug("UI WS Client closed connection");
        {
            std::lock_guard l(send_mutex_);
            closed_ = true;
        }
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
        server_.remove(this);
    }

    // Appends the header of a frame of `n` bytes: FIN and text, then the length in 1, 3 or 9
    // bytes; never masked, never fragmented.
    static void append_head(std::string& out, std::size_t n) {
        out += static_cast<char>(0x81);
        if (n <= 125) {
            out += static_cast<char>(n);
        } else if (n <= 0xffff) {
            out += static_cast<char>(126);
            for (int shift = 8; shift >= 0; shift -= 8)
                out += static_cast<char>((n >> shift) & 0xff);
        } else {
            out += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff);
        }
    }

    // Writes the frames at the front of the queue in one gathered write: their headers and the
    // small frames are copied into one buffer, larger frames are written from where they are.
    // A write per frame would leave a console behind a feed that makes frames faster than the
    // thread can take one write's turn per frame.
    void do_write() {
        static constexpr std::size_t bytes_per_write = 256 * 1024;
        static constexpr std::size_t copied_frame = 2048;
        static constexpr std::size_t large_frames_per_write = 16;
        write_buffer_.clear();
        in_flight_.clear();
        std::vector<std::pair<std::size_t, const std::string*>> large;  // placed after offset
        {
            std::lock_guard l(send_mutex_);
            if (queue_.empty() || closed_) {
                writing_ = false;
                return;
            }
            std::size_t bytes = 0;
            for (const auto& frame : queue_) {
                if (!in_flight_.empty() &&
                    (bytes + frame->size() > bytes_per_write ||
                     (frame->size() > copied_frame && large.size() == large_frames_per_write)))
                    break;
                append_head(write_buffer_, frame->size());
                if (frame->size() > copied_frame)
                    large.emplace_back(write_buffer_.size(), frame.get());
                else
                    write_buffer_ += *frame;
                in_flight_.push_back(frame);
                bytes += frame->size();
            }
        }
        std::vector<net::const_buffer> parts;
        parts.reserve(2 * large.size() + 1);
        std::size_t from = 0;
        for (const auto& [offset, frame] : large) {
            parts.push_back(net::buffer(write_buffer_.data() + from, offset - from));
            parts.push_back(net::buffer(*frame));
            from = offset;
        }
        if (from < write_buffer_.size())
            parts.push_back(net::buffer(write_buffer_.data() + from, write_buffer_.size() - from));
        net::async_write(
            stream_, parts,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        if (ec) {
            base::logger_p->debug("UI WS: sending to UI WS client {} failed: {}", address_,
                                  ec.message());
            close();
            return;
        }
        {
            std::lock_guard l(send_mutex_);
            for (std::size_t i = 0; i < in_flight_.size() && !queue_.empty(); ++i) {
                queued_bytes_ -= std::min(queued_bytes_, queue_.front()->size());
                bound_.removed(queue_.front()->size());
                queue_.pop_front();
            }
        }
        do_write();
    }

    beast::tcp_stream stream_;
    WebsocketServer::Impl& server_;
    beast::flat_buffer buffer_;  // the request head, then the browser's frames
    http::request_parser<http::empty_body> parser_;
    std::int64_t id_ = 0;
    std::string address_;
    std::optional<std::string> session_id_;
    // The write under way (only the write's own handlers touch these): the copied headers and
    // small frames, and every frame it writes, held until it ends.
    std::string write_buffer_;
    std::vector<std::shared_ptr<const std::string>> in_flight_;

    std::mutex send_mutex_;  // guards the queue and the flags, never held across a write
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    ByteBound bound_{WebsocketServer::max_queued_bytes};
    bool writing_ = false;
    bool closed_ = false;
};

namespace {
// Consoles connected to any server of the process: read on every engine callback, so a plain
// counter rather than the server's list and its lock.
std::atomic<int> g_listening{0};
}  // namespace

void WebsocketServer::Impl::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard l(clients_mutex);
    clients.push_back(c);
    g_listening.fetch_add(1, std::memory_order_relaxed);
}

void WebsocketServer::Impl::remove(const Connection* c) {
    std::lock_guard l(clients_mutex);
    const auto gone = std::erase_if(clients, [c](const auto& p) { return p.get() == c; });
    g_listening.fetch_sub(static_cast<int>(gone), std::memory_order_relaxed);
}

void WebsocketServer::Impl::do_accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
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
    sweep_timer.expires_after(std::chrono::seconds(2));
    sweep_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        for (auto& c : snapshot())
            if (!c->session_valid()) c->close();
        sweep();
    });
}

// ---------------------------------------------------------------------------------------------

WebsocketServer::WebsocketServer(int port) : impl_(std::make_unique<Impl>()) {
    impl_->port = port;
}

WebsocketServer::~WebsocketServer() {
    stop();
}

void WebsocketServer::stop() {
    impl_->ioc.stop();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id())
        impl_->thread.join();
}

std::optional<std::string> WebsocketServer::bind(const std::string& address) {
    try {
        const auto ip = address.empty() ? net::ip::address(net::ip::address_v4::any())
                                        : net::ip::make_address(address);
        tcp::endpoint ep(ip, static_cast<unsigned short>(impl_->port));
        impl_->acceptor.open(ep.protocol());
        impl_->acceptor.set_option(net::socket_base::reuse_address(true));
        impl_->acceptor.bind(ep);
        impl_->acceptor.listen(5);
        impl_->port = impl_->acceptor.local_endpoint().port();
        return std::nullopt;
    } catch (const std::exception& e) {
        beast::error_code ec;
        impl_->acceptor.close(ec);
        return (address.empty() ? std::string("0.0.0.0") : address) + ":" +
               std::to_string(impl_->port) + ": " + e.what();
    }
}

int WebsocketServer::port() const {
    return impl_->port;
}

void WebsocketServer::run_forever() {
    base::logger_p->debug("UI WS: Listening on port {} for clients..", impl_->port);
    impl_->do_accept();
    impl_->sweep();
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
    impl_->thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "daemon");
        run_forever();
    });
}

void WebsocketServer::Impl::post_broadcast(std::function<std::shared_ptr<const std::string>()> make,
                                           std::size_t size) {
    hand_over(Outgoing{std::move(make), size, nullptr});
}

void WebsocketServer::Impl::hand_over(Outgoing message) {
    bool taken = false, post = false;
    {
        std::lock_guard l(outgoing_mutex);
        if (pending_bound.fits(pending_bytes, message.size)) {
            pending_bytes += message.size;
            pending_bound.added(message.size);
            outgoing.push_back(std::move(message));
            taken = true;
            if (!drain_posted) drain_posted = post = true;
        }
    }
    if (!taken) {
        for (auto& c : snapshot()) c->drop_lagging();
        return;
    }
    if (post) net::post(ioc, [this] { drain(); });
}

void WebsocketServer::Impl::drain() {
    std::vector<Outgoing> run;
    bool more = false;
    {
        std::lock_guard l(outgoing_mutex);
        const std::size_t n = std::min(outgoing.size(), messages_per_run);
        run.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            run.push_back(std::move(outgoing.front()));
            outgoing.pop_front();
        }
        more = !outgoing.empty();
        drain_posted = more;
    }
    // The next run waits behind the writes this one starts.
    if (more) net::post(ioc, [this] { drain(); });

    std::vector<Connection::Addressed> frames;
    frames.reserve(run.size());
    for (Outgoing& m : run) {
        std::shared_ptr<const std::string> frame;
        try {
            frame = m.make();
        } catch (const std::exception& e) {
            LOGP_ERROR("{}: Unable to send to UI Websocket", e.what());
        }
        if (frame) frames.push_back({std::move(frame), m.to.get()});
    }
    {
        // What this run held leaves the bound once its frames are made.
        std::lock_guard l(outgoing_mutex);
        for (const Outgoing& m : run) {
            pending_bytes -= m.size;
            pending_bound.removed(m.size);
        }
    }
    if (frames.empty()) return;
    // The sessions are looked at once the frames are made: a console whose session ended
    // meanwhile gets none of them.
    for (auto& c : snapshot()) {
        if (!c->session_valid()) {
            base::logger_p->info("Disconnecting UI WS client: {}", c->address());
            c->close();
            continue;
        }
        c->enqueue(frames);
    }
}

void WebsocketServer::send_message_to_all(const std::string& utf8_text) {
    if (!base::is_valid_utf8(utf8_text)) {
        LOGP_ERROR("UI WS: Cannot send message, message is not valid UTF-8");
        return;
    }
    auto frame = std::make_shared<const std::string>(utf8_text);
    impl_->post_broadcast([frame] { return frame; }, frame->size());
}

void WebsocketServer::post_message_to_all(std::function<std::optional<std::string>()> build,
                                          std::size_t size_hint) {
    impl_->post_broadcast(
        [build = std::move(build)]() -> std::shared_ptr<const std::string> {
            auto text = build();
            if (!text) return nullptr;
            return std::make_shared<const std::string>(std::move(*text));
        },
        size_hint);
}

void WebsocketServer::send_message(std::int64_t client_id, const std::string& utf8_text) {
    if (!base::is_valid_utf8(utf8_text)) {
        LOGP_ERROR("UI WS: Cannot send message, message is not valid UTF-8");
        return;
    }
    for (auto& c : impl_->snapshot()) {
        if (c->id() != client_id) continue;
        if (!c->session_valid()) {
            c->close();
            break;
        }
        // Through the live-feed thread, so that it keeps its place among the broadcasts.
        auto frame = std::make_shared<const std::string>(utf8_text);
        impl_->hand_over(Impl::Outgoing{[frame] { return frame; }, frame->size(), c});
        return;
    }
    throw std::runtime_error("UI WS client " + std::to_string(client_id) + " is not connected");
}

std::vector<LiveFeedClient> WebsocketServer::clients() const {
    std::vector<LiveFeedClient> out;
    for (auto& c : impl_->snapshot()) out.push_back(LiveFeedClient{c->id(), c->address()});
    return out;
}

std::optional<std::int64_t> WebsocketServer::event_client(const std::string& key) const {
    std::lock_guard l(impl_->event_mutex);
    auto it = impl_->event_client.find(key);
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

// The server's thread builds and sends broadcasts, and logs; at exit it must end before the
// static objects it uses are destroyed, whose order across files is not known. A function
// registered with atexit after they were made runs before their destructors.
// The thread also hashes (handshakes, cookie signatures): OpenSSL keeps a state per thread,
// freed when the thread ends unless OpenSSL's own exit-time cleanup ran first and took its
// thread-end handler away. create_server initialises OpenSSL (as its first use would, with the
// configuration) before registering this, so that the cleanup, registered by that
// initialisation, runs after the thread was stopped and joined.
static void stop_server_at_exit() {
    std::shared_ptr<WebsocketServer> s;
    {
        std::lock_guard l(g_server_mutex);
        s = g_server;
    }
    if (s) s->stop();
}

std::shared_ptr<WebsocketServer> create_server(int port) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        std::atexit(stop_server_at_exit);
    });
    auto s = std::make_shared<WebsocketServer>(port);
    std::lock_guard l(g_server_mutex);
    g_server = s;
    return s;
}

void send_message_to_all(const std::string& utf8_text) {
    if (auto s = server()) s->send_message_to_all(utf8_text);
}

void post_message_to_all(std::function<std::optional<std::string>()> build, std::size_t size_hint) {
    if (!listening()) return;
    if (auto s = server()) s->post_message_to_all(std::move(build), size_hint);
}

bool listening() {
    return g_listening.load(std::memory_order_relaxed) > 0;
}

}  // namespace live::live_feed
