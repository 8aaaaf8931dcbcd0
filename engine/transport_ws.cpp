// transport_ws.cpp - MQTT over WebSocket (subprotocol "mqtt"), plain or TLS.
// The only translation unit that includes Beast.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "engine/transport.h"

namespace lumora::engine {

// Defined in transport_tcp.cpp.
std::string peer_cn(SSL* ssl);

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Whether a Sec-WebSocket-Protocol list names "mqtt".
bool offers_mqtt(std::string_view list) {
    // Splits on commas and trims spaces at both ends of each item, then requires an exact match.
    // For example, "wamp, mqtt" gives "wamp" and then "mqtt", so the result is true, while "MQTT"
    // or "mqttv3.1" do not match. An empty list gives one empty item and false.
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string_view item = list.substr(start, comma == list.npos ? list.npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == "mqtt") return true;
        if (comma == list.npos) break;
        start = comma + 1;
    }
    return false;
}

// Next is either the plain Socket or ssl::stream<Socket>; the if constexpr branches choose the
// TLS-only steps at compile time.
template <typename Next>
class WsTransport final : public Transport {
public:
    template <typename... Args>
    WsTransport(std::string address, bool tls, Args&&... args)
        : ws_(std::forward<Args>(args)...), address_(std::move(address)), tls_(tls) {}

    // Order: TLS handshake (TLS only), then the HTTP upgrade request, then the WebSocket accept. h
    // runs once, with the first error or with success.
    void handshake(Handler h) override {
        if constexpr (std::is_same_v<Next, Socket>) {
            read_request(std::move(h));
        } else {
            ws_.next_layer().async_handshake(
                asio::ssl::stream_base::server,
                [this, h = std::move(h)](boost::system::error_code ec) mutable {
                    if (ec) return h(ec);
                    read_request(std::move(h));
                });
        }
    }
    void read_some(asio::mutable_buffer b, IoHandler h) override {
        ws_.async_read_some(b, [this, h = std::move(h)](boost::system::error_code ec, size_t n) {
            // A successful read from a text frame is turned into text_frame_error, and its bytes
            // are not passed on.
            if (!ec && ws_.got_text()) return h(text_frame_error(), 0);
            h(ec, n);
        });
    }
    void write(const std::vector<asio::const_buffer>& b, IoHandler h) override {
        ws_.async_write(b, std::move(h));
    }
    void close() override {
        boost::system::error_code ec;
        // get_lowest_layer reaches the TCP socket beneath the TLS layer too.
        auto& sock = beast::get_lowest_layer(ws_);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }
    // A TCP FIN without a WebSocket close frame: the close handshake would
    // wait for the client, and the MQTT DISCONNECT already went out.
    void shutdown_send() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ec);
    }
    std::string remote_address() const override { return address_; }
    std::string peer_common_name() const override {
        if constexpr (std::is_same_v<Next, Socket>) {
            return {};
        } else {
            return peer_cn(const_cast<Next&>(ws_.next_layer()).native_handle());
        }
    }
    bool is_tls() const override { return tls_; }

private:
    // Refuses a request that is not an upgrade, and one whose Sec-WebSocket-Protocol header lacks
    // "mqtt". With no such header the upgrade is accepted without naming a subprotocol.
    void read_request(Handler h) {
        http::async_read(
            ws_.next_layer(), buffer_, request_,
            [this, h = std::move(h)](boost::system::error_code ec, size_t) mutable {
                if (ec) return h(ec);
                if (!websocket::is_upgrade(request_))
                    return h(websocket::error::no_connection_upgrade);
                auto it = request_.find(http::field::sec_websocket_protocol);
                bool asked = it != request_.end();
                if (asked && !offers_mqtt(it->value()))
                    return h(websocket::error::upgrade_declined);
                ws_.set_option(
                    websocket::stream_base::decorator([asked](websocket::response_type& res) {
                        if (asked) res.set(http::field::sec_websocket_protocol, "mqtt");
                    }));
                // Makes every outgoing message a binary frame, matching the binary-only rule that
                // read_some enforces.
                ws_.binary(true);
                ws_.async_accept(request_,
                                 [this, h = std::move(h)](boost::system::error_code ec) mutable {
                                     // After the accept, the request and the read buffer are
                                     // emptied and the buffer's memory released, so an established
                                     // connection keeps nothing from the handshake.
                                     request_ = {};
                                     buffer_.consume(buffer_.size());
                                     buffer_.shrink_to_fit();
                                     h(ec);
                                 });
            });
    }

    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    // An upgrade request has no body: one that announces a body is refused
    // rather than read into memory.
    http::request<http::empty_body> request_;
    std::string address_;
    bool tls_;
};

}  // namespace

std::unique_ptr<Transport> make_ws_transport(Socket socket, asio::ssl::context* tls) {
    // Read before the socket is moved into the stream.
    std::string address = endpoint_address(socket);
    // A non-null context selects the TLS variant; the context must outlive the transport, which
    // keeps a reference to it.
    if (tls)
        return std::make_unique<WsTransport<asio::ssl::stream<Socket>>>(std::move(address), true,
                                                                        std::move(socket), *tls);
    return std::make_unique<WsTransport<Socket>>(std::move(address), false, std::move(socket));
}

}  // namespace lumora::engine
