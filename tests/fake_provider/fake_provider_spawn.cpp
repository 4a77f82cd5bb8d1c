// The server as a child process of the test: started, read and reaped here.
#include "fake_provider/fake_provider_process.h"
#include "fake_provider/server_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kelvane::test {

namespace {

using server_child::fail;
using server_child::kPython;
using server_child::read_port;
using server_child::reap;
using server_child::spawn;

}  // namespace

void FakeProvider::make_certs(const std::filesystem::path& dir) {
    errno = 0;
    const pid_t pid = spawn({kPython, script().string(), "make-certs", dir.string()}, -1, -1);
    int status = 0;
    if (!reap(pid, std::chrono::seconds(60), &status)) {
        kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(5));
        fail("make-certs took too long");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("make-certs failed");
}

FakeProvider::FakeProvider(const std::filesystem::path& tls_dir) : tls_dir_(tls_dir) {
    errno = 0;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        fail("pipe");
    }
    std::vector<std::string> args = {kPython, script().string(), "serve"};
    if (!tls_dir.empty()) {
        args.push_back("--tls-dir");
        args.push_back(tls_dir.string());
    }
    try {
        pid_ = spawn(args, in[0], out[1]);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        throw;
    }
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    try {
        port_ = read_port(out[0]);
    } catch (...) {
        close(out[0]);
        close(stdin_fd_);
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
        throw;
    }
    close(out[0]);
}

FakeProvider::~FakeProvider() {
    close(stdin_fd_);
    if (!reap(pid_, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
    }
}

}  // namespace kelvane::test
