// Members of hand-edited records: whatever a member holds, a reader gives
// the member or its fallback, and never throws.
#include "config/members.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Members, AMissingNullOrOtherTypedMemberReadsAsAbsent) {
    const struct {
        const char* record;
        std::string text;   // text_member with fallback "fb"
        bool has_member;    // member() is not null
        std::size_t items;  // array_member's size
    } cases[] = {
        {R"({"m": "x"})", "x", true, 0},
        {R"({"m": ""})", "", true, 0},
        {R"({"m": null})", "fb", false, 0},
        {R"({})", "fb", false, 0},
        {R"({"m": 3})", "fb", true, 0},
        {R"({"m": ["a", "b"]})", "fb", true, 2},
        {R"({"m": {"x": 1}})", "fb", true, 0},
        {R"(["m"])", "fb", false, 0},  // the record itself no object
        {R"("m")", "fb", false, 0},
        {R"(null)", "fb", false, 0},
    };
    for (const auto& c : cases) {
        const Json record = Json::parse(c.record);
        EXPECT_EQ(text_member(record, "m", "fb"), c.text) << c.record;
        EXPECT_EQ(member(record, "m") != nullptr, c.has_member) << c.record;
        EXPECT_EQ(array_member(record, "m").size(), c.items) << c.record;
        EXPECT_TRUE(array_member(record, "m").is_array()) << c.record;
        EXPECT_EQ(member_or_null(record, "m"), c.has_member ? record.at("m") : Json()) << c.record;
    }
}

TEST(Members, AProvidersKeyIsTheTextInItsSlot) {
    const struct {
        const char* cfg;
        const char* provider;
        std::string key;
    } cases[] = {
        {R"({"keys": {"zhipu": "k1", "kimi": "k2"}})", R"({"api_key_from": "kimi"})", "k2"},
        {R"({"keys": {"zhipu": "k1"}})", R"({"api_key_from": "kimi"})", ""},
        {R"({"keys": {"kimi": 5}})", R"({"api_key_from": "kimi"})", ""},
        {R"({"keys": ["kimi"]})", R"({"api_key_from": "kimi"})", ""},
        {R"({})", R"({"api_key_from": "kimi"})", ""},
        {R"({"keys": {"": "k"}})", R"({})", ""},  // no slot named: no key
        {R"({"keys": {"": "k"}})", R"({"api_key_from": ""})", ""},
        {R"({"keys": {"kimi": "k"}})", R"({"api_key_from": 1})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider_key(Json::parse(c.cfg), Json::parse(c.provider)), c.key) << c.cfg << " " << c.provider;
}

}  // namespace
}  // namespace kelvane
