// The server as a child process of the test: started, read and reaped here.
#include "fake_provider/fake_provider_process.h"
#include "fake_provider/server_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <unistd.h>
#include <vector>

namespace kelvane::test {

namespace {

using server_child::fail;
using server_child::kPython;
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
    std::vector<std::string> args = {kPython, script().string(), "serve"};
    if (!tls_dir.empty()) {
        args.push_back("--tls-dir");
        args.push_back(tls_dir.string());
    }
    const server_child::Running server = server_child::start(args);
    pid_ = server.pid;
    stdin_fd_ = server.stdin_fd;
    port_ = server.port;
}

FakeProvider::~FakeProvider() { server_child::stop({pid_, stdin_fd_, port_}); }

}  // namespace kelvane::test
