#include "api/strategies.h"

#include "api/errors.h"
#include "api/exchange.h"
#include "base/road_marks.h"
#include "config/members.h"
#include "config/providers.h"

#include <set>
#include <vector>

namespace kelvane {

namespace {

// A provider of the configuration (a reference into it) and a model id.
struct Link {
    // Taken from a reference, so not null; valid as long as the configuration it points into.
    const Config* provider;
    std::string model;
};

std::string name_of(const Config& provider) { return text_member(provider, "name"); }

std::string label_of(const Link& link) { return _model_label(*link.provider, link.model); }

// An empty callback is allowed. The calls stand outside the try blocks, so an exception from the
// callback ends the whole answer and does not move on to the next provider.
void report(const ProgressCallback& progress_cb, const std::string& text) {
    if (progress_cb) progress_cb(text);
}

std::string join(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += "；";
        out += entries[i];
    }
    return out;
}

// The images' data URLs, encoded when a provider first needs them and kept
// for the rest of the chain: every provider is sent the same bytes.
class EncodedImages {
public:
    // Keeps a reference, so the image list must outlive this object.
    explicit EncodedImages(const ImageList& images) : images_(images) {}

    const std::vector<std::string>& urls() {
        if (!done_) {
            urls_ = _data_urls(images_);  // a failure is retried by the next provider
            road::mark("images encoded");
            done_ = true;
        }
        return urls_;
    }

private:
    const ImageList& images_;
    std::vector<std::string> urls_;
    bool done_ = false;
};

std::string ask_images(const Link& link, const std::string& key, EncodedImages& images,
                       std::string_view prompt) {
    _check_format(*link.provider);  // before any image is encoded
    const Config messages = _encode_messages(*link.provider, images.urls(), std::string(prompt));
    return _chat_once(text_member(*link.provider, "base_url"), key, link.model, messages,
                      member_or_null(*link.provider, "extra_body"));
}

// The active pair, then every id of FALLBACK_ORDER not seen yet. The seen
// set holds ids as asked for, not the ids the lookups gave back.
std::vector<Link> direct_chain(const Config& cfg) {
    // The address of active is kept in the returned chain, so get_active has to yield a reference
    // into cfg, not a copy.
    const auto [active, active_model] = get_active(cfg);
    std::vector<Link> chain{{&active, active_model}};
    std::set<std::string> seen{text_member(active, "id")};
    for (std::string_view id : FALLBACK_ORDER) {
        // Skips ids already in the chain: with A active and a fallback order of B, A, C, the chain
        // is A, B, C.
        if (!seen.insert(std::string(id)).second) continue;
        const Config& provider = get_provider(cfg, id);
        chain.push_back({&provider, selected_model(cfg, provider)});
    }
    return chain;
}

// The text-extraction links that have a key: the configured primary, then
// the other ids of TWO_STEP_OCR_ORDER.
std::vector<Link> extraction_chain(const Config& cfg) {
    const std::string primary = text_member(cfg, "ocr_provider", "qwen");
    std::vector<std::string> order{primary};
    for (std::string_view id : TWO_STEP_OCR_ORDER)
        if (id != primary) order.emplace_back(id);

    std::vector<Link> ocr_chain;
    for (const std::string& id : order) {
        const Config& provider = get_provider(cfg, id);
        if (!provider_key(cfg, provider).empty()) ocr_chain.push_back({&provider, selected_model(cfg, provider)});
    }
    return ocr_chain;
}

// Only "two_step" is the two-step mode; anything else, a missing member
// too, answers directly. The settings dialog reads the member the other way
// round (is_direct_mode in settings_dialog.cpp): there, only a missing
// member or "direct" shows the direct mode.
bool is_two_step(const Config& cfg) {
    const auto mode = cfg.find("mode");
    return mode != cfg.end() && mode->is_string() && mode->get<std::string>() == "two_step";
}

}  // namespace

std::string _first_base_url(const Config& cfg) {
    if (is_two_step(cfg)) {
        const std::vector<Link> chain = extraction_chain(cfg);
        return chain.empty() ? "" : text_member(*chain.front().provider, "base_url");
    }
    for (const Link& link : direct_chain(cfg))
        if (!provider_key(cfg, *link.provider).empty()) return text_member(*link.provider, "base_url");
    return "";
}

std::string answer(const Config& cfg, const ImageList& images, const ProgressCallback& progress_cb) {
    if (is_two_step(cfg)) return _answer_two_step(cfg, images, progress_cb);
    return _answer_direct(cfg, images, progress_cb);
}

std::string _answer_direct(const Config& cfg, const ImageList& images,
                           const ProgressCallback& progress_cb) {
    std::vector<std::string> entries;
    EncodedImages encoded(images);
    for (const Link& link : direct_chain(cfg)) {
        const std::string name = name_of(*link.provider);
        const std::string key = provider_key(cfg, *link.provider);
        if (key.empty()) {
            entries.push_back(name + ":未配置密钥");
            continue;
        }
        const std::string label = label_of(link);
        report(progress_cb, name + "·" + label + " …");
        try {
            return ask_images(link, key, encoded, DIRECT_PROMPT);
        } catch (const std::exception& e) {
            entries.push_back(name + "·" + label + ":" + _brief(e));
        }
        report(progress_cb, "该模型失败，自动降级中…");
    }
    throw ApiError("全部供应商均失败：" + join(entries));
}

std::string _answer_two_step(const Config& cfg, const ImageList& images,
                             const ProgressCallback& progress_cb) {
    const std::vector<Link> ocr_chain = extraction_chain(cfg);
    const Config& reasoner = get_provider(cfg, "deepseek");
    const Link reason_link{&reasoner, selected_model(cfg, reasoner)};
    const std::string reason_key = provider_key(cfg, reasoner);

    if (ocr_chain.empty()) throw ApiError("两步走模式需要「千问」或「智谱」的 API Key（做 OCR）");
    if (reason_key.empty()) throw ApiError("两步走模式需要「DeepSeek」的 API Key（做推理）");

    std::string extracted;
    std::vector<std::string> entries;
    EncodedImages encoded(images);
    for (const Link& link : ocr_chain) {
        const std::string name = name_of(*link.provider);
        report(progress_cb, "OCR：" + name + "·" + label_of(link) + " …");
        try {
            extracted = ask_images(link, provider_key(cfg, *link.provider), encoded, OCR_PROMPT);
            break;
        } catch (const std::exception& e) {
            entries.push_back(name + ":" + _brief(e));
        }
    }
    if (extracted.empty()) throw ApiError("OCR 全部失败：" + join(entries));

    const std::string name = name_of(reasoner);
    const std::string label = label_of(reason_link);
    report(progress_cb, "推理：" + name + "·" + label + " …");
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::string(REASON_PROMPT) + "\n\n" + extracted;
    try {
        return _chat_once(text_member(reasoner, "base_url"), reason_key, reason_link.model,
                          Json::array({std::move(message)}), member_or_null(reasoner, "extra_body"));
    } catch (const std::exception& e) {
        throw ApiError("推理失败（" + name + "·" + label + "）：" + _brief(e));
    }
}

}  // namespace kelvane
