// Trust anchors and the user's proxy settings as Windows keeps them.

#include "platform/platform.h"
#include "platform/win32/wide.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Sets (or with nullptr removes) a variable for this test and restores it.
class ScopedVariable {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive this object; the tests
    // pass string literals or entries of static-lifetime text.
    ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t old[32768];
        const DWORD n = GetEnvironmentVariableW(name, old, 32768);
        // On success n is the length without the terminating null, which is why the string is
        // built from exactly n characters. A value too long for the buffer gives the size it needs
        // instead, so the upper bound keeps an unfilled buffer from being saved.
        if (n > 0 && n < 32768) old_ = std::wstring(old, n);
        SetEnvironmentVariableW(name, value);
    }
    // With no saved value the null pointer removes the variable again.
    ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    // A copy would write the saved value back a second time, whenever it happened to be destroyed.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

TEST(TrustAnchors, OtherProgramsCaVariablesLeaveTheSystemStore) {
    ScopedVariable bundle(L"CURL_CA_BUNDLE", L"C:\\python\\cacert.pem");
    ScopedVariable file(L"SSL_CERT_FILE", L"C:\\python\\cacert.pem");
    ScopedVariable dir(L"SSL_CERT_DIR", L"C:\\python\\certs");
    // Removed because a bundle named here by the surrounding run would turn up in bundle_file and
    // fail the check below.
    ScopedVariable tests(L"KELVANE_TEST_CA_BUNDLE", nullptr);
    const platform::TrustAnchors anchors = platform::trust_anchors();
    EXPECT_EQ(anchors.bundle_file, "");
    EXPECT_EQ(anchors.folder, "");
}

TEST(TrustAnchors, TheTestsBundleIsReadAsUnicode) {
    ScopedVariable tests(L"KELVANE_TEST_CA_BUNDLE", L"C:\\用户 Ω\\ca.pem");
    EXPECT_EQ(platform::trust_anchors().bundle_file, u8"C:\\用户 Ω\\ca.pem");
}

// The user's proxy settings in the registry, as Windows' settings page and
// Internet Options write them; removed again afterwards.
class UserProxySettings : public ::testing::Test {
protected:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

    void SetUp() override {
        // Opens the key if it exists and creates it otherwise; the handle serves set() and
        // TearDown().
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // A value that a test never wrote only makes the deletion return an error, which is
        // ignored.
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) RegDeleteValueW(key_, name);
        RegCloseKey(key_);
    }
    void set(DWORD enable, const std::wstring& server, const std::wstring& bypass) {
        RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
        // The registry takes sizes in bytes with the terminating null included: "corp.proxy:3128"
        // has 15 characters, so 16 * 2 = 32 bytes are stored.
        RegSetValueExW(key_, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
        RegSetValueExW(key_, L"ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                       static_cast<DWORD>((bypass.size() + 1) * sizeof(wchar_t)));
    }

    HKEY key_ = nullptr;
    // These four are cleared before SetUp() and restored after TearDown(), as members of the
    // fixture. A variable left over from the surrounding run could otherwise decide the result in
    // place of the registry. Windows ignores case in variable names, so the upper-case spellings
    // are covered too.
    ScopedVariable https_{L"https_proxy", nullptr};
    ScopedVariable http_{L"http_proxy", nullptr};
    ScopedVariable all_{L"all_proxy", nullptr};
    ScopedVariable no_{L"no_proxy", nullptr};
};

using Proxies = std::optional<std::vector<std::string>>;

TEST_F(UserProxySettings, AStaticProxyWithItsBypassList) {
    // One proxy for every scheme, as the settings page writes it. (Wine's
    // WinINet keeps only the "http=" entry of a list per scheme, and only
    // the first of a list of alternatives; choosing from such lists is
    // tested with the plain rules.)
    set(1, L"corp.proxy:3128", L"*.intranet;<local>");
    struct Case {
        const char* url;
        Proxies proxies;
    };
    const Proxies corp = std::vector<std::string>{"http://corp.proxy:3128"};
    // An empty list means a direct connection; it is not the same as nullopt, which leaves the
    // choice to libcurl's variables.
    const Proxies direct = std::vector<std::string>{};
    // "llm.intranet" matches "*.intranet", and "gateway" has no dot, so "<local>" covers it. The
    // loopback address matches neither entry and is still expected to go direct.
    const Case cases[] = {
        {"https://api.example.com/v1/chat/completions", corp},
        {"http://api.example.com/v1", corp},
        {"https://llm.intranet/v1", direct},
        {"https://gateway/v1", direct},
        {"https://127.0.0.1:8443/v1", direct},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::system_proxies_for(c.url), c.proxies) << c.url;
}

TEST_F(UserProxySettings, EveryChangeReachesTheNextRequestToTheSameHost) {
    // As a proxy client does: it sets its proxy, and clears it again when it
    // quits.
    const std::string url = "https://api.example.com/v1/chat/completions";
    struct Step {
        DWORD enable;
        const wchar_t* server;
        const wchar_t* bypass;
        Proxies proxies;
    };
    // The order matters: each expected result differs from the one before it, so an answer
    // remembered from the previous step would fail. The second step clears only the enable flag
    // and leaves the server in place; the last keeps the proxy on but lists the host in the
    // bypass.
    const Step steps[] = {
        {1, L"127.0.0.1:7890", L"", std::vector<std::string>{"http://127.0.0.1:7890"}},
        {0, L"127.0.0.1:7890", L"", std::vector<std::string>{}},
        {1, L"127.0.0.1:7891", L"", std::vector<std::string>{"http://127.0.0.1:7891"}},
        {1, L"127.0.0.1:7891", L"api.example.com", std::vector<std::string>{}},
    };
    for (const Step& step : steps) {
        set(step.enable, step.server, step.bypass);
        EXPECT_EQ(platform::system_proxies_for(url), step.proxies) << step.enable << " " << platform::narrow(step.server);
    }
}

TEST_F(UserProxySettings, OnlyTheVariableForTheSchemeOrAllProxyIsLeftToLibcurl) {
    set(1, L"windows.proxy:3128", L"");
    const Proxies windows = std::vector<std::string>{"http://windows.proxy:3128"};
    struct Case {
        const wchar_t* variable;
        const char* url;
        Proxies proxies;
    };
    // nullopt is expected where the variable fits the URL's scheme or is ALL_PROXY. A variable for
    // the other scheme, or no_proxy alone, leaves the registry's proxy in force.
    const Case cases[] = {
        {L"HTTPS_PROXY", "https://api.example.com/v1", std::nullopt},
        {L"https_proxy", "http://api.example.com/v1", windows},
        {L"http_proxy", "https://api.example.com/v1", windows},
        {L"http_proxy", "http://api.example.com/v1", std::nullopt},
        {L"ALL_PROXY", "https://api.example.com/v1", std::nullopt},
        {L"no_proxy", "https://api.example.com/v1", windows},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so every case starts with the proxy variables absent
        // again, as the fixture left them.
        ScopedVariable variable(c.variable, L"http://127.0.0.1:9");
        EXPECT_EQ(platform::system_proxies_for(c.url), c.proxies) << platform::narrow(c.variable) << " " << c.url;
    }
}

}  // namespace
