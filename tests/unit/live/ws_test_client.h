#pragma once
// A minimal browser-like WebSocket client over a blocking socket, for the live-feed tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

class WsTestClient {
public:
    // Connects to 127.0.0.1:port; rcvbuf > 0 shrinks the receive buffer (a console that
    // stops reading then stalls the server's writes quickly).
    explicit WsTestClient(int port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~WsTestClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    WsTestClient(const WsTestClient&) = delete;

    // Sends the upgrade request; returns the HTTP status of the answer (0 when none).
    int handshake(int port, const std::string& extra_headers = "") {
        std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n" +
                          extra_headers + "\r\n";
        if (!connected_ || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) < 0) return 0;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!read_exact(&c, 1, 3000)) return 0;
            head += c;
        }
        return std::stoi(head.substr(9, 3));
    }

    // The next text frame's payload, or nothing on close or time-out.
    std::optional<std::string> read_frame(int timeout_ms = 3000) {
        unsigned char h[2];
        if (!read_exact(reinterpret_cast<char*>(h), 2, timeout_ms)) return std::nullopt;
        std::uint64_t len = h[1] & 0x7f;
        header_size_ = 2;
        if (len == 126 || len == 127) {
            int n = len == 126 ? 2 : 8;
            unsigned char ext[8];
            if (!read_exact(reinterpret_cast<char*>(ext), n, timeout_ms)) return std::nullopt;
            len = 0;
            for (int i = 0; i < n; ++i) len = (len << 8) | ext[i];
            header_size_ += n;
        }
        std::string payload(len, '\0');
        if (len && !read_exact(payload.data(), len, timeout_ms)) return std::nullopt;
        if ((h[0] & 0x0f) == 9) {  // ping: answer and read on
            send_frame(0x8A, payload);
            return read_frame(timeout_ms);
        }
        if ((h[0] & 0x0f) != 1) return std::nullopt;
        return payload;
    }
    std::size_t last_header_size() const { return header_size_; }

    // A masked text frame from the browser.
    void send_text(const std::string& text) { send_frame(0x81, text); }
    // Bytes as they are (frames of any form, in pieces).
    void send_raw(const std::string& bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // True when the server has closed the connection (reads return end of file).
    bool closed_by_server(int timeout_ms) {
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

private:
    bool read_exact(char* out, std::size_t n, int timeout_ms) {
        std::size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            ssize_t r = ::recv(fd_, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    void send_frame(unsigned char b1, const std::string& payload) {
        std::string f;
        f += static_cast<char>(b1);
        f += static_cast<char>(0x80 | payload.size());  // short frames only
        const char mask[4] = {1, 2, 3, 4};
        f.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            f += static_cast<char>(payload[i] ^ mask[i % 4]);
        ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    bool connected_ = false;
    std::size_t header_size_ = 0;
};
