#pragma once
// The live feed: a WebSocket server on UI_WEBSOCKET_PORT that pushes broker events (JSON texts)
// to every console page that opened it with a valid session cookie.
//
// Handshake: an upgrade request whose Origin (when sent) is not the console's own (scheme http or
// https, the request's host, UI_HTTP_PORT) is refused with 403 (no cross-site WebSocket
// hijacking). In login mode "disabled" the request's Host must be an IP address, localhost or a
// name of UI_ALLOWED_HOSTS (no DNS rebinding), else 403. Unless the console login is "disabled",
// the cookie `lumora` (its value in double quotes) must carry a valid signed session id of a live
// session; otherwise the browser is refused with 403 and never receives a message.
//
// Sending never waits on a browser: send_message_to_all() and send_message() only queue the
// frame on each connection's own bounded send queue, written asynchronously on the live-feed
// thread, as many queued frames as are waiting in one gathered write. A broadcast is handed to
// the live-feed thread as it is, the thread takes what was handed over in runs, and the
// messages of every caller go out in the order of the calls; post_message_to_all() hands over
// the building of the message too, so that a large one is made there, once, for all consoles,
// and not on the caller's thread. When the live-feed thread itself falls a whole send queue
// behind, every console is dropped as one that does not keep up. A console whose queue
// overflows (it stopped reading) or whose write fails is dropped; the others still receive
// every message. A console whose session has ended (logout, expiry) is dropped before the next
// message, and at the latest within a few seconds.
//
// Threads: bind() and start_thread() run on the start-up thread; the server then runs on its
// own thread; send_message_to_all(), send_message() and clients() may be called from any
// thread at any time (engine callbacks, extensions).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exthost/extension_host.h"
#include "live/browser_frame.h"

namespace live::live_feed {

using exthost::LiveFeedClient;

class WebsocketServer : public exthost::LiveFeed {
public:
    // Per-connection send queue bounds. The bytes bound is what keeps a console that stopped
    // reading from growing the broker; the frame bound only caps the queue's own entries. At
    // 9,000 deliveries/s (45,000 frames/s) 2,000 frames were 45 ms of the feed, so a console
    // that kept reading was dropped for a pause of its browser or of this thread. A message
    // larger than the bytes bound goes to a console that has nothing queued.
    static constexpr std::size_t max_queued_frames = 200000;
    static constexpr std::size_t max_queued_bytes = 16 * 1024 * 1024;

    explicit WebsocketServer(int port);
    ~WebsocketServer() override;

    // Binds address:port, every interface (0.0.0.0) when `address` is empty (address reuse on,
    // listen queue 5). The failure text when the address is no IP address or the port cannot
    // be bound.
    std::optional<std::string> bind(const std::string& address = "");
    // The bound port (useful when 0 was asked).
    int port() const;
    // Serves connections on the calling thread until the process ends.
    void run_forever();
    // Runs run_forever() on a background thread.
    void start_thread();
    // Ends the server's thread (the background one of start_thread) and waits for it; what was
    // queued and not yet sent is dropped. Also called at process exit for the server of
    // create_server(), before the process's static objects (the loggers among them) are gone.
    void stop();

    void send_message_to_all(const std::string& utf8_text) override;
    // Runs `build` on the live-feed thread and sends what it gives to every console (nothing
    // when it gives nothing). Its text is sent as it is: `build` must give valid UTF-8.
    // `size_hint`, about the size of the message, counts towards the live-feed thread's bound.
    void post_message_to_all(std::function<std::optional<std::string>()> build,
                             std::size_t size_hint);
    // Throws std::runtime_error when no console with that id is connected.
    void send_message(std::int64_t client_id, const std::string& utf8_text) override;
    std::vector<LiveFeedClient> clients() const override;

    // The console id stored under a "routepublish<key>" message, if any.
    std::optional<std::int64_t> event_client(const std::string& key) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The one server of the process (`server`); nullptr until create_server().
std::shared_ptr<WebsocketServer> server();
std::shared_ptr<WebsocketServer> create_server(int port);

// Sends one message to every console of the process's server; does nothing when there is no
// server. Never blocks.
void send_message_to_all(const std::string& utf8_text);
// WebsocketServer::post_message_to_all on the process's server; does nothing when there is no
// server or no console listens.
void post_message_to_all(std::function<std::optional<std::string>()> build, std::size_t size_hint);

// True while at least one console is connected to the feed: the engine callbacks build their
// feed messages only then. A console that connects meanwhile gets the events from then on.
bool listening();

// The value of cookie `lumora` when it stands in double quotes in a Cookie header text: the
// text between the quotes of the first cookie of that name; nothing otherwise (also for a
// cookie whose name only ends in "lumora").
std::optional<std::string> quoted_cookie_value(std::string_view cookie_header);

// True when an Origin header value is the console's own origin: "http://" or "https://", the
// host of `host_header` (the live feed's Host, whose port is the WebSocket port) and the
// console's port `ui_http_port` (left out only where it is the scheme's default). "null" and
// any other origin are not.
bool origin_is_console(std::string_view origin, std::string_view host_header, int ui_http_port);

}  // namespace live::live_feed
