// Starting a test server as a child process, reading its port, reaping it.
#include "fake_provider/server_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kelvane::test::server_child {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test server: " + what + (errno ? ": " + std::string(std::strerror(errno)) : ""));
}

pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        fail("cannot start " + args[0]);
    }
    return pid;
}

bool reap(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (true) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            if (status) *status = st;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int read_port(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("no PORT line within 30 s");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) fail("server exited before it listened");
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.rfind("PORT ", 0) != 0) fail("unexpected first line: " + text);
    return std::stoi(text.substr(5));
}

Running start(const std::vector<std::string>& args) {
    errno = 0;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        fail("pipe");
    }
    Running server;
    try {
        server.pid = spawn(args, in[0], out[1]);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        throw;
    }
    close(in[0]);
    close(out[1]);
    server.stdin_fd = in[1];
    try {
        server.port = read_port(out[0]);
    } catch (...) {
        close(out[0]);
        close(server.stdin_fd);
        kill(server.pid, SIGKILL);
        reap(server.pid, std::chrono::seconds(5));
        throw;
    }
    close(out[0]);
    return server;
}

void stop(const Running& server) {
    close(server.stdin_fd);
    if (!reap(server.pid, std::chrono::seconds(5))) {
        kill(server.pid, SIGKILL);
        reap(server.pid, std::chrono::seconds(5));
    }
}

}  // namespace kelvane::test::server_child
