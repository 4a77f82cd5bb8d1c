#include "fake_provider/connect_proxy_process.h"

#include "fake_provider/server_child.h"

#include <fstream>

namespace kelvane::test {

using namespace server_child;

ConnectProxy::ConnectProxy(const std::filesystem::path& folder, const std::string& auth)
    : record_(folder / "proxy-requests.jsonl") {
    std::filesystem::create_directories(folder);
    std::vector<std::string> args = {kPython, KELVANE_CONNECT_PROXY_SCRIPT, "--record", record_.string()};
    if (!auth.empty()) args.insert(args.end(), {"--auth", auth});
    const Running server = start(args);
    pid_ = server.pid;
    stdin_fd_ = server.stdin_fd;
    port_ = server.port;
}

ConnectProxy::~ConnectProxy() { stop({pid_, stdin_fd_, port_}); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json ConnectProxy::requests() const {
    nlohmann::json all = nlohmann::json::array();
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) all.push_back(nlohmann::json::parse(line));
    return all;
}

}  // namespace kelvane::test
