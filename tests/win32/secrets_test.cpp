// Keys at rest with DPAPI: the sealed text form and what cannot be opened.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Seals sample keys through the platform functions, opens them again and compares bytes, then
// checks which texts are refused. The round trip runs once per sample; the other tests seal their
// own keys and share only this prefix, whose 17 characters mark where the Base64 blob starts.
// Recognising a sealed text and opening it are tested apart, because a text can pass the first and
// fail the second.
const std::string kPrefix = "kelvane:dpapi:v1:";

class SealedKeyRoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(SealedKeyRoundTrip, RoundTripInProtectedForm) {
    const std::string& plain = GetParam();
    const auto sealed = platform::protect_secret(plain);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->rfind(kPrefix, 0), 0u) << *sealed;
    EXPECT_GT(sealed->size(), kPrefix.size());
    EXPECT_TRUE(platform::is_protected_secret(*sealed));
    // The empty sample has to skip this search: an empty string is found at position 0 of any
    // text. A very short key could also turn up in the Base64 by chance.
    if (plain.size() >= 4) {
        EXPECT_EQ(sealed->find(plain), std::string::npos);
    }

    const auto opened = platform::unprotect_secret(*sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SealedKeyRoundTrip,
    testing::Values(std::string("sk-0123456789abcdef0123456789abcdef"),
                    std::string("密钥-ключ-🔑-Schlüssel"),
                    std::string("a\0b\0c", 5),  // bytes, not a C string
                    std::string(4096, 'k'),
                    std::string("")));  // never written by the program, but it round-trips

TEST(SealedKeys, SealingTwiceGivesDifferentTexts) {
    // A fresh random salt each time: the text is no fixed encoding of the key.
    const auto a = platform::protect_secret("sk-same");
    const auto b = platform::protect_secret("sk-same");
    // Both results must hold a value before they are dereferenced below, so this stops the test
    // instead of merely recording a failure.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

// Works on its own copy, so one sealed text can serve several cases. The new character always
// differs from the old one and stays in the Base64 alphabet, so the refusal has to come from the
// changed content, not from a malformed character. The index must lie inside the text.
std::string with_char_changed(std::string text, std::size_t index) {
    text[index] = text[index] == 'A' ? 'B' : 'A';
    return text;
}

TEST(SealedKeys, DamagedOrForeignValuesDoNotOpen) {
    const auto sealed = platform::protect_secret("sk-tamper-target-0123456789");
    ASSERT_TRUE(sealed.has_value());
    const std::size_t blob_length = sealed->size() - kPrefix.size();
    const std::size_t middle = kPrefix.size() + blob_length / 2;
    const std::size_t in_cipher_text = kPrefix.size() + blob_length * 3 / 4;
    // Base64 runs in groups of four with at most two '=' at the end, so the eighth character from
    // the end opens the group before the last. All six of its bits count, and changing it always
    // changes a decoded byte.
    const std::size_t in_signature = sealed->size() - 8;  // clear of the '=' padding

    struct Case {
        const char* what;
        std::string value;
    };
    const Case cases[] = {
        {"one Base64 character changed in the encrypted key", with_char_changed(*sealed, in_cipher_text)},
        {"one Base64 character changed in the signature", with_char_changed(*sealed, in_signature)},
        {"cut in half", sealed->substr(0, middle)},
        {"prefix only", kPrefix},
        {"not Base64", kPrefix + "!!!not base64!!!"},
        {"Base64 of something else", kPrefix + "aGVsbG8gd29ybGQ="},
        {"a plain key", "sk-0123456789abcdef"},
        {"the blob without the prefix", sealed->substr(kPrefix.size())},
        {"the Linux form", "kelvane:sodium:v1:" + sealed->substr(kPrefix.size())},
        {"empty text", ""},
    };
    // Comparing with nullopt keeps a refusal distinct from a successfully opened empty key, which
    // the round trip accepts as a valid result.
    for (const Case& c : cases)
        EXPECT_EQ(platform::unprotect_secret(c.value), std::nullopt) << c.what;
}

// What follows the prefix is not examined: the bare prefix counts as protected, and so does the
// sodium form, though opening either is refused above. The match is case-sensitive, bound to the
// start of the text and to v1.
TEST(SealedKeys, ProtectedFormIsRecognisedByPrefixOnly) {
    struct Case {
        std::string text;
        bool is_protected;
    };
    const Case cases[] = {
        {"kelvane:dpapi:v1:AAAA", true},
        {"kelvane:sodium:v1:AAAA", true},
        {"kelvane:dpapi:v1:", true},
        {"sk-kelvane:dpapi:v1:AAAA", false},
        {"KELVANE:DPAPI:V1:AAAA", false},
        {"kelvane:dpapi:v2:AAAA", false},
        {"sk-0123456789", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::is_protected_secret(c.text), c.is_protected) << c.text;
}

}  // namespace
