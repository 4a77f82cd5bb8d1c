#include "config/members.h"

namespace kelvane {

const Json* member(const Json& record, const char* name) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(name);
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

std::string text_member(const Json& record, const char* name, const std::string& fallback) {
    const Json* value = member(record, name);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

const Json& array_member(const Json& record, const char* name) {
    static const Json kNone = Json::array();
    const Json* value = member(record, name);
    return value && value->is_array() ? *value : kNone;
}

Json member_or_null(const Json& record, const char* name) {
    const Json* value = member(record, name);
    return value ? *value : Json();
}

std::string provider_key(const Config& cfg, const Config& provider) {
    const std::string slot = text_member(provider, "api_key_from");
    const Json* keys = member(cfg, "keys");
    return slot.empty() || !keys ? "" : text_member(*keys, slot.c_str());
}

}  // namespace kelvane
