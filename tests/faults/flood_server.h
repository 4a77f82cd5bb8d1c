// A minimal HTTP server on 127.0.0.1 whose every reply is one chat
// completion with a very long answer, streamed as it is sent, so that a
// reply of any size costs the test no memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace kelvane::test {

class FloodServer {
public:
    // Replies of `body_bytes` bytes; with declare_length they carry a
    // Content-Length, without it they end when the connection closes.
    FloodServer(std::size_t body_bytes, bool declare_length);
    ~FloodServer();
    FloodServer(const FloodServer&) = delete;
    FloodServer& operator=(const FloodServer&) = delete;

    std::string url(const std::string& path = "") const;
    int requests() const { return requests_.load(); }
    // The answer text that a reply of body_bytes carries.
    static std::string answer_of(std::size_t body_bytes);

private:
    void serve();
    void reply(int fd);

    std::size_t body_bytes_;
    bool declare_length_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace kelvane::test
