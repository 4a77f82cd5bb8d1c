// Starts connect_proxy.py (a recording CONNECT proxy on 127.0.0.1) for one
// test and reaps it at the end.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kelvane::test {

class ConnectProxy {
public:
    // `auth` as connect_proxy.py's --auth ("ntlm", "basic:user:password"),
    // "" for none. The record goes into `folder`.
    explicit ConnectProxy(const std::filesystem::path& folder, const std::string& auth = "");
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // Every request received so far, oldest first: {"method", "target",
    // "headers": [[name, value], ...]}. Written before it was answered.
    nlohmann::json requests() const;

private:
    std::filesystem::path record_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

}  // namespace kelvane::test
