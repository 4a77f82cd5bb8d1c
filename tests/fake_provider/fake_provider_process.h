// Starts fake_provider.py (an OpenAI-compatible test server on 127.0.0.1)
// for one test, talks to its control endpoints and reaps it at the end.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kelvane::test {

class FakeProvider {
public:
    // Plain HTTP; with a tls_dir, HTTPS with a certificate of a test CA made
    // in that folder (ca_file()). Throws std::runtime_error when the server
    // does not come up.
    explicit FakeProvider(const std::filesystem::path& tls_dir = {});
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    int port() const { return port_; }
    // "http(s)://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "") const;
    std::filesystem::path ca_file() const { return tls_dir_ / "ca.pem"; }

    // One rule (an object) or several (an array); see fake_provider.py.
    void add_rules(const nlohmann::ordered_json& rules);
    // Every chat request received so far, oldest first.
    nlohmann::ordered_json requests() const;
    void clear_requests();
    void clear_rules();
    // The connections that carried chat requests or none at all (a client
    // that only connected), oldest first: {"id", "requests", "closed"}; a
    // request's "connection" names its entry.
    nlohmann::ordered_json connections() const;
    // From now on, close kept-alive connections idle for this long.
    void set_idle_close(double seconds);
    // Sends a chat request of the test's own, answered and recorded like any
    // other: it completes the group that a "gather" rule holds back.
    void send_request(const std::string& path);
    // From now on, never answer "Expect: 100-continue" (as strict servers).
    void stop_sending_continue();
    // From now on, each preset provider's path ("/<id>/...") is answered as
    // that provider answers (personas.py), after the rules added before.
    void add_personas();
    // The rule of one provider's persona, for a test to add members to.
    static nlohmann::ordered_json persona_rule(const std::string& provider_id);

    static std::filesystem::path script();
    // A fresh test CA and server certificate in dir.
    static void make_certs(const std::filesystem::path& dir);

private:
    std::string control(const char* method, const std::string& path, const std::string& body) const;

    std::filesystem::path tls_dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;  // closing it tells the server to exit
    int port_ = 0;
};

// Points every provider of the configuration at a path of its own under
// base: base, "/", its id, then tail ("http://127.0.0.1:<port>/kimi/v1").
void point_providers_at(nlohmann::ordered_json& cfg, const std::string& base, const std::string& tail = "/v1");

}  // namespace kelvane::test
