#include "config/providers.h"

#include <stdexcept>

namespace kelvane {

namespace {

Config model(const char* id, const char* label) {
    Config m = Config::object();
    m["id"] = id;
    m["label"] = label;
    return m;
}

Config provider(const char* id, const char* name, const char* base_url, const char* key_slot,
                const Config* extra_body, Config models) {
    Config p = Config::object();
    p["id"] = id;
    p["name"] = name;
    p["base_url"] = base_url;
    p["api_key_from"] = key_slot;
    if (extra_body) p["extra_body"] = *extra_body;
    p["models"] = std::move(models);
    return p;
}

Config build_presets() {
    Config deepseek_extra = Config::object();
    deepseek_extra["thinking"] = Config::object();
    deepseek_extra["thinking"]["type"] = "disabled";
    Config qwen_extra = Config::object();
    qwen_extra["enable_thinking"] = false;
    // Kimi's K3 refuses every temperature but its fixed 1.
    Config kimi_extra = Config::object();
    kimi_extra["temperature"] = 1;

    Config list = Config::array();
    list.push_back(provider("zhipu", "智谱", "https://open.bigmodel.cn/api/paas/v4", "zhipu",
                            nullptr,
                            Config::array({model("glm-5.3-flash", "5.3Flash"),
                                           model("glm-5.3-flashx", "5.3FlashX"),
                                           model("glm-4.6v-flash", "4.6V免费")})));
    list.push_back(provider("deepseek", "DeepSeek", "https://api.deepseek.com/v1", "deepseek",
                            &deepseek_extra,
                            Config::array({model("deepseek-v4-flash-vision-exp", "V4Flash")})));
    list.push_back(provider("qwen", "千问", "https://dashscope.aliyuncs.com/compatible-mode/v1",
                            "dashscope", &qwen_extra,
                            Config::array({model("qwen3.8-max", "3.8Max"), model("qwen3.7-plus", "3.7Plus")})));
    list.push_back(provider("doubao", "豆包", "https://ark.cn-beijing.volces.com/api/v3", "doubao",
                            nullptr, Config::array({model("doubao-seed-1-6-vision-250815", "Seed1.6V")})));
    list.push_back(provider("kimi", "Kimi", "https://api.moonshot.cn/v1", "kimi", &kimi_extra,
                            Config::array({model("kimi-k3", "K3")})));
    return list;
}

bool is_text(const Config& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Index of the provider to give; throws when there is none. A null pid
// matches no provider.
std::size_t provider_index(const Config& cfg, const std::string_view* pid) {
    const Config* list = nullptr;
    if (cfg.is_object()) {
        auto it = cfg.find("providers");
        if (it != cfg.end()) list = &*it;
    }
    if (!list || !list->is_array() || list->empty())
        throw std::runtime_error("配置中没有服务商（服务商列表为空或无效），请检查配置文件");
    std::size_t index = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Config& p = (*list)[i];
        if (!p.is_object()) continue;
        auto id = p.find("id");
        if (pid && id != p.end() && is_text(*id, *pid)) {
            index = i;
            break;
        }
    }
    if (!(*list)[index].is_object())
        throw std::runtime_error("配置中的服务商记录无效，请检查配置文件");
    return index;
}

}  // namespace

const Config& preset_providers() {
    static const Config presets = build_presets();
    return presets;
}

// The index is found first: it checks that "providers" exists at all.
const Config& get_provider(const Config& cfg, std::string_view pid) {
    const std::size_t index = provider_index(cfg, &pid);
    return cfg["providers"][index];
}

Config& get_provider(Config& cfg, std::string_view pid) {
    const std::size_t index = provider_index(cfg, &pid);
    return cfg["providers"][index];
}

std::string selected_model(const Config& cfg, const Config& provider) {
    if (!provider.is_object()) return {};
    auto models_it = provider.find("models");
    if (models_it == provider.end() || !models_it->is_array() || models_it->empty()) return {};
    const Config& models = *models_it;

    const std::string* choice = nullptr;
    auto pid = provider.find("id");
    if (cfg.is_object() && pid != provider.end() && pid->is_string()) {
        auto chosen = cfg.find("selected_models");
        if (chosen != cfg.end() && chosen->is_object()) {
            auto c = chosen->find(pid->get_ref<const std::string&>());
            if (c != chosen->end() && c->is_string()) choice = &c->get_ref<const std::string&>();
        }
    }
    if (choice) {
        for (const Config& m : models) {
            if (!m.is_object()) continue;
            auto id = m.find("id");
            if (id != m.end() && is_text(*id, *choice)) return *choice;
        }
    }
    const Config& first = models.front();
    if (!first.is_object()) return {};
    auto id = first.find("id");
    if (id == first.end() || !id->is_string()) return {};
    return id->get<std::string>();
}

std::pair<const Config&, std::string> get_active(const Config& cfg) {
    // Missing counts as "". Present but no text: matches no provider at all.
    std::string_view active;
    const std::string_view* pid = &active;
    if (cfg.is_object()) {
        auto it = cfg.find("active_provider");
        if (it != cfg.end()) {
            if (it->is_string())
                active = it->get_ref<const std::string&>();
            else
                pid = nullptr;
        }
    }
    const std::size_t index = provider_index(cfg, pid);
    const Config& provider = cfg["providers"][index];
    return {provider, selected_model(cfg, provider)};
}

}  // namespace kelvane
