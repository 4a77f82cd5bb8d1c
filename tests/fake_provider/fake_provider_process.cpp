#include "fake_provider/fake_provider_process.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace kelvane::test {

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

std::filesystem::path FakeProvider::script() { return KELVANE_FAKE_PROVIDER_SCRIPT; }

std::string FakeProvider::url(const std::string& path) const {
    return std::string(tls_dir_.empty() ? "http" : "https") + "://127.0.0.1:" +
           std::to_string(port_) + path;
}

std::string FakeProvider::control(const char* method, const std::string& path,
                                  const std::string& body) const {
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) throw std::runtime_error("fake provider: curl_easy_init failed");
    CURL* c = easy.get();
    std::string response;
    const std::string address = url(path);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!tls_dir_.empty()) {
        const std::string ca = ca_file().u8string();
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200)
        throw std::runtime_error("fake provider: " + std::string(method) + " " + path + " failed: " +
                                 curl_easy_strerror(code) + " " + response);
    return response;
}

void FakeProvider::add_rules(const nlohmann::ordered_json& rules) {
    control("POST", "/__rules", rules.dump());
}

nlohmann::ordered_json FakeProvider::requests() const {
    return nlohmann::ordered_json::parse(control("GET", "/__requests", ""));
}

void FakeProvider::clear_requests() { control("DELETE", "/__requests", ""); }

void FakeProvider::clear_rules() { control("DELETE", "/__rules", ""); }

nlohmann::ordered_json FakeProvider::connections() const {
    return nlohmann::ordered_json::parse(control("GET", "/__connections", ""));
}

void FakeProvider::send_request(const std::string& path) { control("POST", path, R"({"model":"test"})"); }

void FakeProvider::set_idle_close(double seconds) {
    control("POST", "/__settings", nlohmann::ordered_json{{"idle_close", seconds}}.dump());
}

void FakeProvider::stop_sending_continue() {
    control("POST", "/__settings", nlohmann::ordered_json{{"continue", false}}.dump());
}

nlohmann::ordered_json FakeProvider::persona_rule(const std::string& provider_id) {
    return {{"path_prefix", "/" + provider_id + "/"}, {"persona", provider_id}};
}

void FakeProvider::add_personas() {
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const char* id : {"zhipu", "deepseek", "qwen", "doubao", "kimi"}) rules.push_back(persona_rule(id));
    add_rules(rules);
}

void point_providers_at(nlohmann::ordered_json& cfg, const std::string& base, const std::string& tail) {
    for (auto& provider : cfg["providers"])
        provider["base_url"] = base + "/" + provider["id"].get<std::string>() + tail;
}

}  // namespace kelvane::test
