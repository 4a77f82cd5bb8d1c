#include "fault_fixture.h"

#include "api/http.h"
#include "config/config.h"

namespace kelvane::test {

namespace {
// Runs before the server starts, so neither it nor the code under test goes
// through a proxy.
TempEnv& without_proxies(TempEnv& env) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, std::nullopt);
    env.set("no_proxy", "127.0.0.1,localhost");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    return env;
}
}  // namespace

ProviderFixture::ProviderFixture() : server((without_proxies(env), std::filesystem::path())), cfg(default_config()) {
    point_providers_at(cfg, server.url());
    cfg["keys"]["zhipu"] = "zk-fault.0123456789";
    cfg["keys"]["dashscope"] = "sk-fault-0123456789";
    auto image = std::make_shared<ScreenImage>();
    image->width = 16;
    image->height = 8;
    image->layout = PixelLayout::Rgb24;
    image->stride = 16 * 3;
    image->pixels.assign(16 * 8 * 3, 128);
    images.push_back(std::move(image));
    // Each wait for data is cut short, so a stall costs seconds, not minutes.
    set_timeout_for_testing(2);
}

ProviderFixture::~ProviderFixture() { set_timeout_for_testing(0); }

void ProviderFixture::reply(const std::string& id, nlohmann::ordered_json rule) {
    rule["path"] = path_of(id);
    server.add_rules(rule);
}

std::vector<std::string> ProviderFixture::request_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r["path"].get<std::string>());
    return paths;
}

}  // namespace kelvane::test
