// Test servers (fake_provider.py, connect_proxy.py) as child processes:
// started with a pipe on stdin, their "PORT <n>" line read, reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvane::test::server_child {

inline constexpr const char* kPython = "/usr/bin/python3";

// Throws std::runtime_error naming the server, `what` and errno's text.
[[noreturn]] void fail(const std::string& what);
// Starts args[0] with stdin and stdout on the given descriptors (-1: kept).
pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd);
// Waits up to `limit` for the child; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);
// Reads the "PORT <n>" line from fd, within a time limit.
int read_port(int fd);

// A server started by start(): it runs until its stdin closes.
struct Running {
    pid_t pid = -1;
    int stdin_fd = -1;
    int port = 0;
};
// Starts the server with a pipe on its stdin and reads its port; on any
// failure nothing is left open or running.
Running start(const std::vector<std::string>& args);
// Closes its stdin (its cue to end) and reaps it, killing it if it lingers.
void stop(const Running& server);

}  // namespace kelvane::test::server_child
