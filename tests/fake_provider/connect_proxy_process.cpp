#include "fake_provider/connect_proxy_process.h"

#include "fake_provider/server_child.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace kelvane::test {

using namespace server_child;

ConnectProxy::ConnectProxy(const std::filesystem::path& folder, const std::string& auth)
    : record_(folder / "proxy-requests.jsonl") {
    std::filesystem::create_directories(folder);
    std::vector<std::string> args = {kPython, KELVANE_CONNECT_PROXY_SCRIPT, "--record", record_.string()};
    if (!auth.empty()) args.insert(args.end(), {"--auth", auth});
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        fail("pipe");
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

ConnectProxy::~ConnectProxy() {
    close(stdin_fd_);
    if (!reap(pid_, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
    }
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json ConnectProxy::requests() const {
    nlohmann::json all = nlohmann::json::array();
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) all.push_back(nlohmann::json::parse(line));
    return all;
}

}  // namespace kelvane::test
