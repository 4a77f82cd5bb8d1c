#include "flood_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kelvane::test {

namespace {

const std::string kHead = R"({"choices":[{"message":{"content":")";
const std::string kTail = R"("},"finish_reason":"stop"}]})";

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;  // the client gave up
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the request: headers, then as many body bytes as they declare.
void read_request(int fd) {
    std::string in;
    char buf[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            std::size_t length = 0;
            for (const char* name : {"Content-Length:", "content-length:"}) {
                const auto at = in.find(name);
                if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + std::strlen(name)));
            }
            need = end + 4 + length;
        }
    }
}

}  // namespace

std::string FloodServer::answer_of(std::size_t body_bytes) {
    return std::string(body_bytes - kHead.size() - kTail.size(), 'x');
}

FloodServer::FloodServer(std::size_t body_bytes, bool declare_length)
    : body_bytes_(body_bytes), declare_length_(declare_length) {
    if (body_bytes < kHead.size() + kTail.size() + 1) throw std::invalid_argument("body too small");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(stop_pipe_) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("FloodServer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FloodServer::~FloodServer() {
    if (::write(stop_pipe_[1], "x", 1) != 1) {
        // The thread then ends at its next poll time-out.
    }
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string FloodServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FloodServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++requests_;
        reply(fd);
        ::close(fd);
    }
}

void FloodServer::reply(int fd) {
    read_request(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (declare_length_) head += "Content-Length: " + std::to_string(body_bytes_) + "\r\n";
    head += "\r\n" + kHead;
    if (!send_all(fd, head.data(), head.size())) return;
    const std::string chunk(1 << 20, 'x');
    std::size_t left = body_bytes_ - kHead.size() - kTail.size();
    while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        if (!send_all(fd, chunk.data(), n)) return;
        left -= n;
    }
    send_all(fd, kTail.data(), kTail.size());
}

}  // namespace kelvane::test
