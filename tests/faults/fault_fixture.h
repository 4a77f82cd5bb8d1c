// A private environment without proxies, a fake provider, and a
// configuration whose providers all point at it: zhipu (asked first) and
// qwen (asked next) have keys, the others none.
#pragma once

#include "base/screen_image.h"
#include "config/config_types.h"
#include "fake_provider/fake_provider_process.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::test {

class ProviderFixture : public ::testing::Test {
protected:
    ProviderFixture();
    ~ProviderFixture() override;

    // The request path of a provider's chat requests.
    static std::string path_of(const std::string& id) { return "/" + id + "/v1/chat/completions"; }
    // Answers a provider's requests by this rule (fake_provider.py).
    void reply(const std::string& id, nlohmann::ordered_json rule);
    // Paths of the chat requests received, in order.
    std::vector<std::string> request_paths() const;

    TempEnv env;
    FakeProvider server;
    Config cfg;
    ImageList images;
};

}  // namespace kelvane::test
