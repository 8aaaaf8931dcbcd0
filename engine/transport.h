// transport.h - one byte stream to one client: TCP, TLS, WebSocket, WSS.
//
// Every operation is started and completes on the connection's strand (the
// executor the socket was made with). write() is never called again before
// the previous write completed.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace lumora::engine {

using tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, Strand>;

class Transport {
public:
    using IoHandler = std::function<void(boost::system::error_code, size_t)>;
    using Handler = std::function<void(boost::system::error_code)>;
    virtual ~Transport() = default;
    // TLS / WebSocket handshakes; plain TCP completes at once.
    virtual void handshake(Handler h) = 0;
    virtual void read_some(asio::mutable_buffer b, IoHandler h) = 0;
    // Writes all of `b` (a gather write); the memory `b` refers to stays valid
    // until `h` runs.
    virtual void write(const std::vector<asio::const_buffer>& b, IoHandler h) = 0;
    virtual void close() = 0;
    // Ends the byte stream towards the client (TCP FIN) after what was written;
    // reading goes on. Only once no write is under way.
    virtual void shutdown_send() = 0;
    virtual std::string remote_address() const = 0;
    // Common name of a verified client certificate, empty otherwise.
    virtual std::string peer_common_name() const { return {}; }
    virtual bool is_tls() const { return false; }
    // Plain TCP can wait for readability and then read without a buffer of
    // its own: idle connections then hold no read buffer. The wait is started
    // on the socket itself (plain_socket) so that its pending operation holds
    // the connection's handler directly, with no type-erased wrapper.
    virtual bool can_wait() const { return false; }
    virtual Socket* plain_socket() { return nullptr; }
    virtual size_t read_now(asio::mutable_buffer, boost::system::error_code& ec) {
        ec = asio::error::operation_not_supported;
        return 0;
    }
    // Plain TCP can also be written without waiting, from any thread, while
    // no write() is under way and the caller alone writes: one gather write of
    // what the socket takes now (possibly less than all, or nothing, with
    // would_block). Never called with the transport closing or closed.
    virtual bool can_write_now() const { return false; }
    virtual size_t write_now(const asio::const_buffer*, size_t, boost::system::error_code& ec) {
        ec = asio::error::operation_not_supported;
        return 0;
    }
};

// The read error of a WebSocket transport whose client sent a text frame:
// MQTT travels in binary frames only, anything else ends the connection.
inline boost::system::error_code text_frame_error() {
    return make_error_code(boost::system::errc::wrong_protocol_type);
}

std::unique_ptr<Transport> make_tcp_transport(Socket socket);
std::unique_ptr<Transport> make_tls_transport(Socket socket, asio::ssl::context& ctx);
// WebSocket (subprotocol "mqtt"), over TLS when `tls` is set.
std::unique_ptr<Transport> make_ws_transport(Socket socket, asio::ssl::context* tls);

std::string endpoint_address(const Socket& s);

}  // namespace lumora::engine
