#include "config/config.h"
#include "config/providers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {
namespace {

Config presets_config() { return default_config(); }

TEST(ConfigCatalogue, KeySlotsAndFallbackOrder) {
    const std::vector<std::string_view> slots(KEY_SLOTS.begin(), KEY_SLOTS.end());
    EXPECT_EQ(slots, (std::vector<std::string_view>{"zhipu", "deepseek", "doubao", "dashscope", "kimi"}));
    const std::vector<std::string_view> order(FALLBACK_ORDER.begin(), FALLBACK_ORDER.end());
    EXPECT_EQ(order, (std::vector<std::string_view>{"zhipu", "qwen", "deepseek", "doubao", "kimi"}));
}

TEST(ConfigCatalogue, PresetTable) {
    struct Row {
        const char* id;
        const char* name;
        const char* base_url;
        const char* slot;
        const char* extra_body;  // JSON text, or nullptr when absent
        std::vector<std::pair<const char*, const char*>> models;
    };
    const std::vector<Row> rows = {
        {"zhipu", "智谱", "https://open.bigmodel.cn/api/paas/v4", "zhipu", nullptr,
         {{"glm-5.3-flash", "5.3Flash"}, {"glm-5.3-flashx", "5.3FlashX"}, {"glm-4.6v-flash", "4.6V免费"}}},
        {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", "deepseek",
         R"({"thinking":{"type":"disabled"}})", {{"deepseek-v4-flash-vision-exp", "V4Flash"}}},
        {"qwen", "千问", "https://dashscope.aliyuncs.com/compatible-mode/v1", "dashscope",
         R"({"enable_thinking":false})",
         {{"qwen3.8-max", "3.8Max"}, {"qwen3.7-plus", "3.7Plus"}}},
        {"doubao", "豆包", "https://ark.cn-beijing.volces.com/api/v3", "doubao", nullptr,
         {{"doubao-seed-1-6-vision-250815", "Seed1.6V"}}},
        {"kimi", "Kimi", "https://api.moonshot.cn/v1", "kimi", R"({"temperature":1})", {{"kimi-k3", "K3"}}},
    };
    const Config& presets = PRESET_PROVIDERS;
    ASSERT_TRUE(presets.is_array());
    ASSERT_EQ(presets.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Config& p = presets[i];
        SCOPED_TRACE(row.id);
        std::vector<std::string> members;
        for (const auto& item : p.items()) members.push_back(item.key());
        if (row.extra_body) {
            EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "base_url", "api_key_from",
                                                         "extra_body", "models"}));
            EXPECT_EQ(p["extra_body"], Config::parse(row.extra_body));
        } else {
            EXPECT_EQ(members,
                      (std::vector<std::string>{"id", "name", "base_url", "api_key_from", "models"}));
        }
        EXPECT_EQ(p["id"], row.id);
        EXPECT_EQ(p["name"], row.name);
        EXPECT_EQ(p["base_url"], row.base_url);
        EXPECT_EQ(p["api_key_from"], row.slot);
        ASSERT_EQ(p["models"].size(), row.models.size());
        for (std::size_t m = 0; m < row.models.size(); ++m) {
            const Config& model = p["models"][m];
            EXPECT_EQ(model.begin().key(), "id");
            EXPECT_EQ(model["id"], row.models[m].first);
            EXPECT_EQ(model["label"], row.models[m].second);
            EXPECT_EQ(model.size(), 2u);
        }
    }
}

TEST(ConfigGetProvider, FindsByIdElseFirst) {
    Config cfg = presets_config();
    struct Case {
        const char* pid;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"deepseek", "deepseek"}, {"kimi", "kimi"}, {"nope", "zhipu"}, {"", "zhipu"}, {"Qwen", "zhipu"}};
    for (const Case& c : cases) EXPECT_EQ(get_provider(cfg, c.pid)["id"], c.expected) << c.pid;
    EXPECT_EQ(&get_provider(cfg, "deepseek"), &cfg["providers"][1]);
}

TEST(ConfigGetProvider, GivesTheRecordInsideTheConfiguration) {
    Config cfg = presets_config();
    get_provider(cfg, "qwen")["models"].push_back({{"id", "extra"}, {"label", "Extra"}});
    EXPECT_EQ(cfg["providers"][2]["models"].size(), 3u);
    const Config& view = cfg;
    EXPECT_EQ(&get_provider(view, "qwen"), &cfg["providers"][2]);
    // The presets themselves are untouched.
    EXPECT_EQ(PRESET_PROVIDERS[2]["models"].size(), 2u);
    EXPECT_EQ(default_config()["providers"][2]["models"].size(), 2u);
}

TEST(ConfigGetProvider, OddListsOfAHandEditedFile) {
    Config cfg = Config::parse(R"({"providers": [
        {"name": "no id"},
        "not an object",
        {"id": 7, "name": "numeric id"},
        {"id": "dup", "name": "first"},
        {"id": "dup", "name": "second"}]})");
    EXPECT_EQ(get_provider(cfg, "dup")["name"], "first");
    EXPECT_EQ(get_provider(cfg, "7")["name"], "no id");  // no match: the first
    EXPECT_EQ(get_provider(cfg, "")["name"], "no id");
}

TEST(ConfigGetProvider, NoProviderToGiveIsAnError) {
    const std::vector<const char*> files = {
        R"({"providers": []})", R"({})", R"({"providers": null})", R"({"providers": {"id": "x"}})",
        R"({"providers": ["only a text"]})"};
    for (const char* text : files) {
        Config cfg = Config::parse(text);
        try {
            get_provider(cfg, "zhipu");
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("服务商"), std::string::npos) << e.what();
        }
        EXPECT_THROW(get_active(cfg), std::runtime_error) << text;
    }
}

TEST(ConfigSelectedModel, Table) {
    struct Case {
        const char* what;
        const char* selected_models;  // JSON, or nullptr for no member at all
        const char* provider;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no choice", "{}", "qwen", "qwen3.8-max"},
        {"no member", nullptr, "qwen", "qwen3.8-max"},
        {"stored choice", R"({"qwen": "qwen3.7-plus"})", "qwen", "qwen3.7-plus"},
        {"choice not in list", R"({"qwen": "qwen-gone"})", "qwen", "qwen3.8-max"},
        {"choice for another provider", R"({"zhipu": "qwen3.7-plus"})", "qwen", "qwen3.8-max"},
        {"choice no text", R"({"qwen": 3})", "qwen", "qwen3.8-max"},
        {"selected_models no object", R"(["qwen3.7-plus"])", "qwen", "qwen3.8-max"},
        {"last model chosen", R"({"zhipu": "glm-4.6v-flash"})", "zhipu", "glm-4.6v-flash"},
    };
    for (const Case& c : cases) {
        Config cfg = presets_config();
        if (c.selected_models)
            cfg["selected_models"] = Config::parse(c.selected_models);
        else
            cfg.erase("selected_models");
        const Config before = cfg;
        EXPECT_EQ(selected_model(cfg, get_provider(cfg, c.provider)), c.expected) << c.what;
        EXPECT_EQ(cfg, before) << c.what << ": the stored choice is not changed";
    }
}

TEST(ConfigSelectedModel, ProvidersWithoutModels) {
    const Config cfg = presets_config();
    for (const char* provider : {R"({"id": "qwen", "models": []})", R"({"id": "qwen"})",
                                 R"({"id": "qwen", "models": null})", R"({"id": "qwen", "models": {}})",
                                 R"("no object")"})
        EXPECT_EQ(selected_model(cfg, Config::parse(provider)), "") << provider;
    // A provider without an id has no stored choice: its first model.
    EXPECT_EQ(selected_model(cfg, Config::parse(R"({"models": [{"id": "m1"}, {"id": "m2"}]})")), "m1");
}

TEST(ConfigGetActive, Table) {
    struct Case {
        const char* active;  // JSON, or nullptr for no member
        const char* provider;
        const char* model;
    };
    const std::vector<Case> cases = {
        {R"("qwen")", "qwen", "qwen3.7-plus"},
        {R"("deepseek")", "deepseek", "deepseek-v4-flash-vision-exp"},
        {nullptr, "zhipu", "glm-5.3-flash"},
        {R"("gone")", "zhipu", "glm-5.3-flash"},
        {R"(null)", "zhipu", "glm-5.3-flash"},
        {R"(5)", "zhipu", "glm-5.3-flash"},
    };
    for (const Case& c : cases) {
        Config cfg = presets_config();
        cfg["selected_models"] = {{"qwen", "qwen3.7-plus"}};
        if (c.active)
            cfg["active_provider"] = Config::parse(c.active);
        else
            cfg.erase("active_provider");
        auto [provider, model] = get_active(cfg);
        EXPECT_EQ(provider["id"], c.provider) << (c.active ? c.active : "missing");
        EXPECT_EQ(model, c.model) << (c.active ? c.active : "missing");
        EXPECT_EQ(&provider, &get_provider(cfg, c.provider));
    }
}

TEST(ConfigGetActive, MissingMemberCountsAsEmptyText) {
    // A provider whose id is "" matches a missing member (it counts as "")
    // but not a member of the wrong type.
    Config cfg = Config::parse(R"({"providers": [{"id": "a", "models": []}, {"id": "", "models": []}]})");
    EXPECT_EQ(get_active(cfg).first["id"], "");
    cfg["active_provider"] = false;
    EXPECT_EQ(get_active(cfg).first["id"], "a");
}

}  // namespace
}  // namespace kelvane
