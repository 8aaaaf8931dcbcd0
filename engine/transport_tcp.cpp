// transport_tcp.cpp - plain TCP and TLS transports.
#include <sys/socket.h>
#include <sys/uio.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <algorithm>
#include <cerrno>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "engine/transport.h"

namespace lumora::engine {

// Returns an empty string when the remote endpoint cannot be read, such as after the peer has
// gone. An IPv4-mapped IPv6 address (::ffff: followed by an IPv4 address) is turned back into
// plain dotted IPv4, so a client reads the same whether the listener is bound to IPv4 or IPv6.
std::string endpoint_address(const Socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// Gives a name only when verification succeeded (X509_V_OK) and a certificate was presented. The
// get1 call takes its own reference, which X509_free drops once the name is copied. The 256-byte
// buffer keeps at most 255 characters. A missing common name makes the lookup return -1, which
// yields an empty string. It has external linkage because transport_ws.cpp declares and calls it.
std::string peer_cn(SSL* ssl) {
    if (!ssl || SSL_get_verify_result(ssl) != X509_V_OK) return {};
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return {};
    char buf[256] = {0};
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    X509_free(cert);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

namespace {

// The only transport that answers true to can_wait and can_write_now. The constructor makes the
// socket non-blocking, so read_now and write_now return would_block instead of stalling. An error
// from non_blocking is ignored.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(Socket s) : socket_(std::move(s)) {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
    }
    bool can_wait() const override { return true; }
    Socket* plain_socket() override { return &socket_; }
    // A synchronous read on the non-blocking socket, meant to follow a readability wait on
    // plain_socket(). It returns data, an eof error, or would_block with 0.
    size_t read_now(asio::mutable_buffer b, boost::system::error_code& ec) override {
        return socket_.read_some(b, ec);
    }
    bool can_write_now() const override { return true; }
    // A system call on the descriptor, not an operation of the socket object:
    // it is made from another thread than the socket's, which the socket
    // object does not allow (its own operations are all on its strand).
    size_t write_now(const asio::const_buffer* b, size_t n,
                     boost::system::error_code& ec) override {
        // At most eight buffers go out per call and the rest are ignored. For example, with ten
        // buffers only the first eight are offered, and the short count tells the caller what is
        // still to send.
        constexpr size_t kMax = 8;
        iovec iov[kMax];
        n = std::min(n, kMax);
        for (size_t i = 0; i < n; ++i) {
            iov[i].iov_base = const_cast<void*>(b[i].data());
            iov[i].iov_len = b[i].size();
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ec.clear();
        for (;;) {
            // MSG_DONTWAIT keeps the call from blocking. MSG_NOSIGNAL makes a write to a closed
            // peer fail with EPIPE instead of raising SIGPIPE. EINTR is retried; any other
            // failure, EAGAIN included, comes back as an error with 0 bytes.
            ssize_t r = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r >= 0) return size_t(r);
            if (errno == EINTR) continue;
            ec = boost::system::error_code(errno, asio::error::get_system_category());
            return 0;
        }
    }
    void handshake(Handler h) override { h({}); }
    void read_some(asio::mutable_buffer b, IoHandler h) override {
        socket_.async_read_some(b, std::move(h));
    }
    void write(const std::vector<asio::const_buffer>& b, IoHandler h) override {
        // Up to 1 MiB per system call (Asio's default is 64 KiB).
        asio::async_write(
            socket_, b,
            [](const boost::system::error_code& ec, size_t) -> size_t {
                // An error ends the composed write by returning 0; otherwise each step may send up
                // to 1 MiB.
                return ec ? 0 : size_t(1) << 20;
            },
            std::move(h));
    }
    // Errors are ignored: close may run on a socket the peer already dropped.
    void close() override {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    void shutdown_send() override {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }
    // Asked once, at the start (the connection keeps it).
    std::string remote_address() const override { return endpoint_address(socket_); }

private:
    Socket socket_;
};

class TlsTransport final : public Transport {
public:
    // The address is read once here, while the connection is still up, and remote_address()
    // returns this copy.
    TlsTransport(Socket s, asio::ssl::context& ctx) : stream_(std::move(s), ctx) {
        address_ = endpoint_address(stream_.next_layer());
    }
    void handshake(Handler h) override {
        stream_.async_handshake(asio::ssl::stream_base::server, std::move(h));
    }
    void read_some(asio::mutable_buffer b, IoHandler h) override {
        stream_.async_read_some(b, std::move(h));
    }
    void write(const std::vector<asio::const_buffer>& b, IoHandler h) override {
        asio::async_write(stream_, b, std::move(h));
    }
    // Shuts down only the TCP layer; no TLS shutdown is attempted.
    void close() override {
        boost::system::error_code ec;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream_.next_layer().close(ec);
    }
    // No close_notify: it would need a write that the client may never read;
    // the MQTT DISCONNECT before the FIN already says why the stream ends.
    void shutdown_send() override {
        boost::system::error_code ec;
        stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    }
    std::string remote_address() const override { return address_; }
    std::string peer_common_name() const override {
        // The const_cast is needed because ssl::stream's native_handle is not const; peer_cn only
        // reads through the handle.
        return peer_cn(const_cast<asio::ssl::stream<Socket>&>(stream_).native_handle());
    }
    bool is_tls() const override { return true; }

private:
    asio::ssl::stream<Socket> stream_;
    std::string address_;
};

}  // namespace

std::unique_ptr<Transport> make_tcp_transport(Socket socket) {
    return std::make_unique<TcpTransport>(std::move(socket));
}

std::unique_ptr<Transport> make_tls_transport(Socket socket, asio::ssl::context& ctx) {
    return std::make_unique<TlsTransport>(std::move(socket), ctx);
}

}  // namespace lumora::engine
