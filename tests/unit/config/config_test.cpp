#include "base/data_folders.h"
#include "base/debug_log.h"
#include "base/text.h"
#include "config/config.h"
#include "key_file_guard.h"
#include "platform/platform.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::KeyFileGuard;
using test::read_file;
using test::write_file;

// Text with LF line ends as the file has it, with CR LF.
std::string crlf(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

// The whole default file, byte for byte.
const std::string kDefaultFile = crlf(R"({
  "preset_rev": 8,
  "keys": {
    "zhipu": "",
    "deepseek": "",
    "doubao": "",
    "dashscope": "",
    "kimi": ""
  },
  "providers": [
    {
      "id": "zhipu",
      "name": "智谱",
      "base_url": "https://open.bigmodel.cn/api/paas/v4",
      "api_key_from": "zhipu",
      "models": [
        {
          "id": "glm-5.3-flash",
          "label": "5.3Flash"
        },
        {
          "id": "glm-5.3-flashx",
          "label": "5.3FlashX"
        },
        {
          "id": "glm-4.6v-flash",
          "label": "4.6V免费"
        }
      ]
    },
    {
      "id": "deepseek",
      "name": "DeepSeek",
      "base_url": "https://api.deepseek.com/v1",
      "api_key_from": "deepseek",
      "extra_body": {
        "thinking": {
          "type": "disabled"
        }
      },
      "models": [
        {
          "id": "deepseek-v4-flash-vision-exp",
          "label": "V4Flash"
        }
      ]
    },
    {
      "id": "qwen",
      "name": "千问",
      "base_url": "https://dashscope.aliyuncs.com/compatible-mode/v1",
      "api_key_from": "dashscope",
      "extra_body": {
        "enable_thinking": false
      },
      "models": [
        {
          "id": "qwen3.8-max",
          "label": "3.8Max"
        },
        {
          "id": "qwen3.7-plus",
          "label": "3.7Plus"
        }
      ]
    },
    {
      "id": "doubao",
      "name": "豆包",
      "base_url": "https://ark.cn-beijing.volces.com/api/v3",
      "api_key_from": "doubao",
      "models": [
        {
          "id": "doubao-seed-1-6-vision-250815",
          "label": "Seed1.6V"
        }
      ]
    },
    {
      "id": "kimi",
      "name": "Kimi",
      "base_url": "https://api.moonshot.cn/v1",
      "api_key_from": "kimi",
      "extra_body": {
        "temperature": 1
      },
      "models": [
        {
          "id": "kimi-k3",
          "label": "K3"
        }
      ]
    }
  ],
  "active_provider": "zhipu",
  "selected_models": {},
  "hotkey": "ctrl+shift+z",
  "hotkey_multi": "ctrl+shift+0",
  "mode": "direct",
  "ocr_provider": "qwen",
  "overlay_pos": null,
  "last_answer": "",
  "first_run_done": false
})");

std::vector<std::string> member_names(const Config& obj) {
    std::vector<std::string> names;
    for (const auto& item : obj.items()) names.push_back(item.key());
    return names;
}

const std::vector<std::string> kDefaultMembers = {
    "preset_rev", "keys",   "providers",    "active_provider", "selected_models", "hotkey",
    "hotkey_multi", "mode", "ocr_provider", "overlay_pos",     "last_answer",     "first_run_done"};

std::string seal(const std::string& plain) {
    std::optional<std::string> sealed = platform::protect_secret(plain);
    EXPECT_TRUE(sealed.has_value());
    return sealed.value_or("");
}

std::string open_sealed(const Config& value) {
    EXPECT_TRUE(value.is_string());
    if (!value.is_string()) return "<no text>";
    const std::string text = value.get<std::string>();
    EXPECT_TRUE(platform::is_protected_secret(text)) << text;
    return platform::unprotect_secret(text).value_or("<cannot open>");
}

// A valid rev-8 record in the file's form (keys plain).
Config rev8_file() { return default_config(); }

class ConfigFile : public ::testing::Test {
protected:
    test::TempEnv env;
    KeyFileGuard keys_txt;

    fs::path file() const { return env.data_folder() / "config.json"; }
    void write_text(const std::string& text) const { write_file(file(), text); }
    void write_json(const Config& rec) const { write_text(rec.dump(2)); }
    std::string bytes() const { return read_file(file()); }
    Config on_disk() const { return Config::parse(bytes()); }

    // Files left in the data folder other than config.json (temporary files).
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(env.data_folder()))
            if (entry.path().filename() != "config.json") out.push_back(entry.path().filename().u8string());
        return out;
    }

    // The defaults with the given zhipu / deepseek keys (the others "").
    static Config defaults_with_keys(const std::string& zhipu, const std::string& deepseek) {
        Config expected = default_config();
        expected["keys"]["zhipu"] = zhipu;
        expected["keys"]["deepseek"] = deepseek;
        return expected;
    }
};

// ---- folders ---------------------------------------------------------------

TEST_F(ConfigFile, DataFolderUnderAppdataCreatedWithParents) {
    const fs::path appdata = env.root() / "a" / "b" / "c";
    env.set("APPDATA", appdata.u8string());
    EXPECT_EQ(data_dir(), (appdata / "kelvane").u8string());
    EXPECT_TRUE(fs::is_directory(appdata / "kelvane"));
    EXPECT_EQ(config_path(), (appdata / "kelvane" / "config.json").u8string());
}

TEST_F(ConfigFile, DataFolderWithNonAsciiName) {
    const fs::path appdata = env.root() / fs::u8path("用户 数据");
    env.set("APPDATA", appdata.u8string());
    EXPECT_EQ(data_dir(), (appdata / "kelvane").u8string());
    keys_txt.write("zk-1\n");
    const Config cfg = load_config();
    EXPECT_EQ(cfg["keys"]["zhipu"], "zk-1");
    ASSERT_TRUE(fs::exists(appdata / "kelvane" / "config.json"));
    EXPECT_EQ(load_config(), cfg);
}

#ifndef _WIN32
// Linux keeps the folder under XDG_CONFIG_HOME when APPDATA is unset.
// Without APPDATA the folder is the per-user configuration folder's.
TEST_F(ConfigFile, DataFolderWithoutAppdataFollowsXdgConfigHome) {
    struct Case {
        const char* name;
        std::optional<std::string> appdata;
        std::optional<std::string> xdg_config_home;  // relative to the test root when not absolute
        fs::path expected;                           // relative to the test root
    };
    const std::string root = env.root().u8string();
    const std::vector<Case> cases = {
        {"appdata unset", std::nullopt, root + "/xdg", "xdg/kelvane"},
        {"appdata empty", std::string(""), root + "/xdg", "xdg/kelvane"},
        {"xdg unset", std::nullopt, std::nullopt, "home/.config/kelvane"},
        {"xdg empty", std::nullopt, std::string(""), "home/.config/kelvane"},
        {"xdg relative is ignored", std::nullopt, std::string("relative/cfg"), "home/.config/kelvane"},
        {"appdata wins", root + "/appdata", root + "/xdg", "appdata/kelvane"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("APPDATA", c.appdata);
        env.set("XDG_CONFIG_HOME", c.xdg_config_home);
        EXPECT_EQ(data_dir(), (env.root() / c.expected).u8string());
        EXPECT_TRUE(fs::is_directory(env.root() / c.expected));
        EXPECT_FALSE(fs::exists(env.root() / "home" / "kelvane"));
    }
}

// An earlier version's ~/kelvane, with the user's keys and log, as it wrote them.
struct LegacyFolder {
    fs::path dir;
    std::string config;
    std::string log = "[10:00:00] started\r\n";

    explicit LegacyFolder(const fs::path& home) : dir(home / "kelvane") {
        Config cfg = default_config();
        cfg["keys"]["zhipu"] = *platform::protect_secret("zk-legacy");
        cfg["hotkey"] = "alt+q";
        config = cfg.dump(2);
        write_file(dir / "config.json", config);
        write_file(dir / "debug.log", log);
    }
};

TEST_F(ConfigFile, LegacyHomeFolderIsTakenOverOnceWithNothingLost) {
    env.set("APPDATA", std::nullopt);
    env.set("XDG_CONFIG_HOME", (env.root() / "xdg").u8string());
    const LegacyFolder legacy(env.root() / "home");
    const fs::path current = env.root() / "xdg" / "kelvane";

    EXPECT_EQ(data_dir(), current.u8string());
    EXPECT_EQ(read_file(current / "config.json"), legacy.config);
    EXPECT_EQ(read_file(current / "debug.log"), legacy.log);
    EXPECT_FALSE(fs::exists(legacy.dir));
    const Config cfg = load_config();
    EXPECT_EQ(cfg["keys"]["zhipu"], "zk-legacy");
    EXPECT_EQ(cfg["hotkey"], "alt+q");

    // Once only: a later ~/kelvane is left alone.
    write_file(legacy.dir / "config.json", "{}");
    EXPECT_EQ(data_dir(), current.u8string());
    EXPECT_EQ(read_file(legacy.dir / "config.json"), "{}");
    EXPECT_EQ(load_config()["hotkey"], "alt+q");
}

TEST_F(ConfigFile, LegacyFolderOnAnotherFileSystemIsCopied) {
    // /dev/shm is a file system of its own, so the folder cannot be renamed.
    const fs::path other = fs::path("/dev/shm") / ("kelvane-legacy-" + std::to_string(::getpid()));
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{other};
    env.set("APPDATA", std::nullopt);
    env.set("HOME", other.u8string());
    env.set("XDG_CONFIG_HOME", (env.root() / "xdg").u8string());
    const LegacyFolder legacy(other);
    const fs::path current = env.root() / "xdg" / "kelvane";

    EXPECT_EQ(data_dir(), current.u8string());
    EXPECT_EQ(read_file(current / "config.json"), legacy.config);
    EXPECT_EQ(read_file(current / "debug.log"), legacy.log);
    EXPECT_EQ(read_file(legacy.dir / "config.json"), legacy.config);
}

TEST_F(ConfigFile, LegacyFolderIgnoredWhenTheCurrentOneExistsOrAppdataIsSet) {
    const LegacyFolder legacy(env.root() / "home");
    env.set("APPDATA", std::nullopt);
    env.set("XDG_CONFIG_HOME", (env.root() / "xdg").u8string());
    write_file(env.root() / "xdg" / "kelvane" / "config.json", "current");
    EXPECT_EQ(data_dir(), (env.root() / "xdg" / "kelvane").u8string());
    EXPECT_EQ(read_file(env.root() / "xdg" / "kelvane" / "config.json"), "current");

    env.set("APPDATA", env.appdata().u8string());
    EXPECT_EQ(data_dir(), env.data_folder().u8string());
    EXPECT_FALSE(fs::exists(env.data_folder() / "config.json"));
    EXPECT_EQ(read_file(legacy.dir / "config.json"), legacy.config);
}

#endif

TEST_F(ConfigFile, DataFolderIsComputedOnEveryCall) {
    EXPECT_EQ(data_dir(), env.data_folder().u8string());
    fs::remove_all(env.data_folder());
    EXPECT_EQ(data_dir(), env.data_folder().u8string());
    EXPECT_TRUE(fs::is_directory(env.data_folder()));
}

TEST_F(ConfigFile, FileInTheWayGivesTheProgramFolder) {
    write_file(env.appdata() / "kelvane", "not a folder");
    EXPECT_EQ(data_dir(), app_dir());
    EXPECT_EQ(config_path(), app_dir() + platform::path_separator() + "config.json");
    EXPECT_EQ(read_file(env.appdata() / "kelvane"), "not a folder");
}

// ---- first start -------------------------------------------------------------

TEST_F(ConfigFile, FirstStartTakesKeysFromKeyFile) {
    keys_txt.write("zk-first-111\r\nds-first-222\r\n请填写豆包密钥\r\n\r\n请填写Kimi密钥\r\n");
    const Config cfg = load_config();
    EXPECT_EQ(cfg, defaults_with_keys("zk-first-111", "ds-first-222"));

    ASSERT_TRUE(fs::exists(file()));
    const std::string text = bytes();
    EXPECT_EQ(text.find("zk-first-111"), std::string::npos);
    EXPECT_EQ(text.find("ds-first-222"), std::string::npos);
    const Config disk = Config::parse(text);
    EXPECT_EQ(open_sealed(disk["keys"]["zhipu"]), "zk-first-111");
    EXPECT_EQ(open_sealed(disk["keys"]["deepseek"]), "ds-first-222");
    for (const char* slot : {"doubao", "dashscope", "kimi"}) EXPECT_EQ(disk["keys"][slot], "") << slot;
    // Everything but the keys is written in clear, as the record holds it.
    Config rest = disk;
    rest["keys"] = cfg["keys"];
    EXPECT_EQ(rest, cfg);
#ifndef _WIN32
    EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(ConfigFile, DefaultFileByteForByte) {
    const Config cfg = load_config();  // no keys.txt: all keys empty
    EXPECT_EQ(cfg, default_config());
    const std::string text = bytes();
    EXPECT_EQ(text, kDefaultFile);
    EXPECT_EQ(member_names(cfg), kDefaultMembers);
    // No byte-order mark, no bare LF, no line end after the final brace.
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(text.back(), '}');
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
}

TEST_F(ConfigFile, UsableFileNeverReadsTheKeyFile) {
    keys_txt.write("zk-from-file\nds-from-file\n");
    write_json(rev8_file());  // all keys empty
    const Config cfg = load_config();
    EXPECT_EQ(cfg, default_config());
}

TEST_F(ConfigFile, DefaultsAreNeverChangedThroughARecord) {
    Config cfg = load_config();
    cfg["providers"][2]["models"].push_back({{"id", "qwen-new"}, {"label", "新"}});
    cfg["keys"]["zhipu"] = "changed";
    EXPECT_EQ(default_config()["providers"][2]["models"].size(), 2u);
    EXPECT_EQ(PRESET_PROVIDERS[2]["models"].size(), 2u);
    EXPECT_EQ(DEFAULT_CONFIG["keys"]["zhipu"], "");
    fs::remove(file());
    EXPECT_EQ(load_config(), default_config());
}

// ---- migration -------------------------------------------------------------

TEST_F(ConfigFile, MigrationFromRevisionSevenKeepsExactlySixMembers) {
    keys_txt.write("zk-not-used\nds-not-used\n");
    Config old = Config::parse(R"({
      "preset_rev": 7,
      "unknown_member": {"a": 1},
      "keys": {"zhipu": "", "deepseek": "ds-plain", "custom_slot": "cs-plain", "kimi": 42},
      "providers": [{"id": "zhipu", "name": "old", "base_url": "http://old", "api_key_from": "zhipu", "models": []}],
      "active_provider": "kimi",
      "selected_models": {"qwen": "qwen3.7-plus"},
      "hotkey": "ctrl+alt+q",
      "hotkey_multi": "ctrl+alt+m",
      "mode": "two_step",
      "ocr_provider": "zhipu",
      "overlay_pos": [100, 200],
      "last_answer": "上一个答案",
      "first_run_done": true
    })");
    old["keys"]["zhipu"] = seal("zk-sealed");
    write_json(old);

    const Config cfg = load_config();
    Config expected = default_config();
    expected["keys"] = Config::parse(R"({"zhipu": "zk-sealed", "deepseek": "ds-plain",
        "custom_slot": "cs-plain", "kimi": "", "doubao": "", "dashscope": ""})");
    expected["hotkey"] = "ctrl+alt+q";
    expected["mode"] = "two_step";
    expected["ocr_provider"] = "zhipu";
    expected["overlay_pos"] = {100, 200};
    expected["last_answer"] = "上一个答案";
    EXPECT_EQ(cfg, expected);
    EXPECT_EQ(member_names(cfg), kDefaultMembers);
    EXPECT_EQ(member_names(cfg["keys"]),
              (std::vector<std::string>{"zhipu", "deepseek", "custom_slot", "kimi", "doubao", "dashscope"}));

    // Written at once, revision 8, keys sealed.
    const Config disk = on_disk();
    EXPECT_EQ(disk["preset_rev"], 8);
    EXPECT_EQ(open_sealed(disk["keys"]["zhipu"]), "zk-sealed");
    EXPECT_EQ(open_sealed(disk["keys"]["deepseek"]), "ds-plain");
    EXPECT_EQ(open_sealed(disk["keys"]["custom_slot"]), "cs-plain");
    EXPECT_EQ(disk["keys"]["kimi"], "");
    EXPECT_FALSE(disk.contains("unknown_member"));
    EXPECT_EQ(bytes().find("[\r\n    100,\r\n    200\r\n  ]"), bytes().find("[\r\n    100"));
    EXPECT_NE(bytes().find("\"overlay_pos\": [\r\n    100,\r\n    200\r\n  ],"), std::string::npos);

    // The migrated file loads as it is, without another rewrite.
    const std::string written = bytes();
    EXPECT_EQ(load_config(), cfg);
    EXPECT_EQ(bytes(), written);
}

TEST_F(ConfigFile, WhichFilesMigrate) {
    struct Case {
        const char* what;
        std::optional<const char*> rev;  // JSON text; nullopt = no member
        bool legacy_type;
        bool migrates;
    };
    const std::vector<Case> cases = {
        {"revision 8", "8", false, false},
        {"revision 8.0", "8.0", false, false},
        {"no revision", std::nullopt, false, true},
        {"revision 1", "1", false, true},
        {"revision 7", "7", false, true},
        {"revision 9", "9", false, true},
        {"revision -8", "-8", false, true},
        {"revision as text", "\"8\"", false, true},
        {"revision null", "null", false, true},
        {"revision true", "true", false, true},
        {"legacy first provider", "8", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config rec = Config::object();
        if (c.rev) rec["preset_rev"] = Config::parse(*c.rev);
        Config base = rev8_file();
        base.erase("preset_rev");
        for (const auto& item : base.items()) rec[item.key()] = item.value();
        rec["active_provider"] = "kimi";
        rec["hotkey_multi"] = "ctrl+alt+m";
        if (c.legacy_type) rec["providers"][0]["type"] = "openai";
        write_json(rec);
        const std::string before = bytes();

        const Config cfg = load_config();
        if (c.migrates) {
            EXPECT_EQ(cfg["preset_rev"], 8);
            EXPECT_EQ(cfg["active_provider"], "zhipu");
            EXPECT_EQ(cfg["hotkey_multi"], "ctrl+shift+0");
            EXPECT_EQ(cfg["providers"], PRESET_PROVIDERS);
            EXPECT_EQ(on_disk()["preset_rev"], 8);
            EXPECT_EQ(on_disk()["active_provider"], "zhipu");
        } else {
            EXPECT_EQ(cfg["active_provider"], "kimi");
            EXPECT_EQ(cfg["hotkey_multi"], "ctrl+alt+m");
            EXPECT_EQ(bytes(), before);
        }
    }
}

TEST_F(ConfigFile, MigrationCarriesOverlayPositionAndIgnoresNulls) {
    struct Case {
        const char* overlay_pos;
        const char* hotkey;
        Config expected_pos;
        Config expected_hotkey;
    };
    const std::vector<Case> cases = {
        {"null", "null", nullptr, "ctrl+shift+z"},
        {"[100, 200]", "\"alt+x\"", Config::array({100, 200}), "alt+x"},
        {"\"odd\"", "5", "odd", 5},  // carried whatever its type
    };
    for (const Case& c : cases) {
        Config rec = Config::parse(std::string(R"({"preset_rev": 3, "keys": null, "overlay_pos": )") +
                                   c.overlay_pos + R"(, "hotkey": )" + c.hotkey + "}");
        write_json(rec);
        const Config cfg = load_config();
        EXPECT_EQ(cfg["overlay_pos"], c.expected_pos) << c.overlay_pos;
        EXPECT_EQ(cfg["hotkey"], c.expected_hotkey) << c.hotkey;
        EXPECT_EQ(cfg["keys"], default_config()["keys"]);
        EXPECT_EQ(member_names(cfg), kDefaultMembers);
    }
}

TEST(ConfigLegacyRule, Table) {
    enum Outcome { No, Yes, Unusable };
    struct Case {
        const char* providers;  // JSON, or nullptr for no member
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {nullptr, No},
        {"null", No},
        {"[]", No},
        {"{}", No},
        {"false", No},
        {"0", No},
        {"\"\"", No},
        {"\"text\"", No},
        {R"([{"id": "zhipu"}])", No},
        {R"(["type"])", No},
        {R"([1, {"type": "x"}])", No},
        {R"([{"id": "a"}, {"type": "x"}])", No},
        {R"([{"id": "a", "type": "openai"}])", Yes},
        {R"([{"type": null}])", Yes},
        {R"({"type": "x"})", Unusable},
        {"true", Unusable},
        {"3", Unusable},
        {"-0.5", Unusable},
    };
    for (const Case& c : cases) {
        Config cfg = Config::object();
        if (c.providers) cfg["providers"] = Config::parse(c.providers);
        const char* what = c.providers ? c.providers : "missing";
        if (c.outcome == Unusable)
            EXPECT_THROW(_is_legacy(cfg), std::invalid_argument) << what;
        else
            EXPECT_EQ(_is_legacy(cfg), c.outcome == Yes) << what;
    }
}

// ---- filling a usable file ---------------------------------------------------

TEST_F(ConfigFile, MissingMembersFilledButFileNotRewritten) {
    Config rec = rev8_file();
    rec.erase("hotkey_multi");
    rec.erase("first_run_done");
    rec["hotkey"] = nullptr;  // present: kept as null
    write_json(rec);
    const std::string before = bytes();

    const Config cfg = load_config();
    EXPECT_EQ(cfg["hotkey_multi"], "ctrl+shift+0");
    EXPECT_EQ(cfg["first_run_done"], false);
    EXPECT_TRUE(cfg["hotkey"].is_null());
    std::vector<std::string> order = member_names(rec);
    order.push_back("hotkey_multi");
    order.push_back("first_run_done");
    EXPECT_EQ(member_names(cfg), order);
    EXPECT_EQ(bytes(), before);

    // The next save writes them, at the end.
    save_config(cfg);
    EXPECT_EQ(member_names(on_disk()), order);
}

TEST_F(ConfigFile, EmptyLikeKeysBecomeFiveEmptySlots) {
    for (const char* keys : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        SCOPED_TRACE(keys);
        Config rec = rev8_file();
        rec["keys"] = Config::parse(keys);
        write_json(rec);
        const std::string before = bytes();
        const Config cfg = load_config();
        EXPECT_EQ(cfg["keys"], default_config()["keys"]);
        EXPECT_EQ(member_names(cfg), kDefaultMembers);  // in its place
        EXPECT_EQ(bytes(), before);
    }
}

TEST_F(ConfigFile, KeysWithMissingOrOddSlots) {
    Config rec = rev8_file();
    rec["keys"] = Config::parse(R"({"kimi": "km-1", "zhipu": 12345, "deepseek": null, "other": 7})");
    write_json(rec);
    const Config cfg = load_config();
    // A slot that holds no text is no key; other members stay as they are.
    EXPECT_EQ(cfg["keys"], Config::parse(R"({"kimi": "km-1", "zhipu": "", "deepseek": "", "other": 7,
                                              "doubao": "", "dashscope": ""})"));
    save_config(cfg);
    const Config disk = on_disk();
    EXPECT_EQ(open_sealed(disk["keys"]["kimi"]), "km-1");
    EXPECT_EQ(disk["keys"]["zhipu"], "");
    EXPECT_EQ(disk["keys"]["other"], 7);
}

TEST_F(ConfigFile, UnknownMemberKeepsItsPlaceAfterASave) {
    const std::string text = crlf(R"({
  "preset_rev": 8,
  "my_note": {
    "nested": [
      1,
      2.5,
      "三"
    ]
  },
  "keys": {
    "zhipu": "",
    "deepseek": "",
    "doubao": "",
    "dashscope": "",
    "kimi": ""
  },
  "providers": [],
  "mode": "two_step"
})");
    write_text(text);
    const Config cfg = load_config();
    EXPECT_EQ(cfg["my_note"], Config::parse(R"({"nested": [1, 2.5, "三"]})"));
    EXPECT_TRUE(cfg["providers"].empty());  // not refilled
    save_config(cfg);
    const std::string saved = bytes();
    // The file's members stay as they were, byte for byte; the added ones follow.
    EXPECT_EQ(saved.substr(0, text.size() - 3), text.substr(0, text.size() - 3));
    EXPECT_EQ(member_names(on_disk()),
              (std::vector<std::string>{"preset_rev", "my_note", "keys", "providers", "mode",
                                        "active_provider", "selected_models", "hotkey", "hotkey_multi",
                                        "ocr_provider", "overlay_pos", "last_answer", "first_run_done"}));
}

TEST_F(ConfigFile, ByteOrderMarkAccepted) {
    Config rec = rev8_file();
    rec["mode"] = "two_step";
    write_text("\xEF\xBB\xBF" + rec.dump(2));
    EXPECT_EQ(load_config()["mode"], "two_step");
}

// ---- unusable files ----------------------------------------------------------

TEST_F(ConfigFile, UnusableFilesAreReplaced) {
    std::string truncated = kDefaultFile.substr(0, kDefaultFile.size() / 2);
    std::string deep_closed = R"({"preset_rev": 8, "x": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not JSON", "hello"},
        {"truncated", truncated},
        {"binary", std::string("\x00\x01\x02\xFE\xFF{", 6)},
        {"top-level array", "[]"},
        {"top-level text", "\"config\""},
        {"top-level number", "8"},
        {"top-level null", "null"},
        {"keys a text", R"({"preset_rev": 8, "keys": "abc"})"},
        {"keys a number", R"({"preset_rev": 8, "keys": 5})"},
        {"keys true", R"({"preset_rev": 8, "keys": true})"},
        {"keys an array", R"({"preset_rev": 8, "keys": ["a"]})"},
        {"providers an object", R"({"preset_rev": 8, "providers": {"id": "x"}})"},
        {"providers true", R"({"preset_rev": 8, "providers": true})"},
        {"providers a number", R"({"preset_rev": 8, "providers": 2})"},
        {"migrated keys a text", R"({"preset_rev": 7, "keys": "abc"})"},
        {"migrated keys false", R"({"preset_rev": 7, "keys": false})"},
        {"invalid UTF-8 in a text", "{\"preset_rev\": 8, \"last_answer\": \"\xFF\xFE\"}"},
        {"surrogate in UTF-8", "{\"preset_rev\": 8, \"last_answer\": \"\xED\xA0\x80\"}"},
        {"100000 [", std::string(100000, '[')},
        {"deep but closed", deep_closed},
        {"NaN", R"({"preset_rev": NaN})"},
    };
    keys_txt.write("zk-replace\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(c.text);
        const Config cfg = load_config();
        EXPECT_EQ(cfg, defaults_with_keys("zk-replace", ""));
        Config disk = on_disk();
        EXPECT_EQ(open_sealed(disk["keys"]["zhipu"]), "zk-replace");
        disk["keys"]["zhipu"] = "zk-replace";
        EXPECT_EQ(disk, cfg);
    }
}

// keys.txt may be deleted once config.json holds the keys: an unusable
// config.json is the only copy left, so it is kept before the defaults
// replace it. One copy, the latest; as private as config.json.
TEST_F(ConfigFile, AnUnusableFileIsKeptAsConfigJsonBad) {
    Config sealed_keys = rev8_file();
    sealed_keys["keys"]["zhipu"] = *platform::protect_secret("zk-only-copy-0123");
    const std::string typo = sealed_keys.dump(2).substr(0, sealed_keys.dump(2).size() - 2) + ",}";
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a typo", typo},
        {"not UTF-8", "{\"preset_rev\": 8, \"last_answer\": \"\xFF\"}"},
        {"top level no object", "[]"},
        {"empty", ""},
        {"larger than 16 MiB", R"({"preset_rev": 8, "last_answer": ")" + std::string(17u << 20, 'a') + "\"}"},
    };
    const fs::path bad = env.data_folder() / "config.json.bad";
    const fs::path log = env.data_folder() / "debug.log";
    const std::string line = "] config.json unusable, replaced by the defaults; the old file is kept as config.json.bad\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log);
        write_text(c.text);
        EXPECT_EQ(load_config(), default_config());
        const std::string kept = read_file(bad);
        // Sizes and starts, not the texts: a failure must not print 17 MiB.
        EXPECT_EQ(kept.size(), c.text.size());
        EXPECT_EQ(kept.substr(0, 200), c.text.substr(0, 200));
        EXPECT_TRUE(kept == c.text);
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat(bad.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
        const std::string log_text = read_file(log);
        EXPECT_NE(log_text.find(line), std::string::npos) << log_text;
        EXPECT_EQ(log_text.find("\r\n"), log_text.size() - 2) << "one line";
        EXPECT_EQ(bytes(), kDefaultFile);
    }

    // A usable file, and no file at all, leave the last copy alone.
    const std::string last = read_file(bad);
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        if (present)
            write_json(rev8_file());
        else
            fs::remove(file());
        load_config();
        EXPECT_TRUE(read_file(bad) == last);
    }
}

// Without its copy an unusable file may be the only trace of the user's
// keys: it is then left as it is, as one that cannot be read.
TEST_F(ConfigFile, AnUnusableFileWhoseCopyCannotBeWrittenIsLeftAlone) {
    Config sealed_keys = rev8_file();
    sealed_keys["keys"]["zhipu"] = *platform::protect_secret("zk-only-copy-0123");
    const std::string typo = sealed_keys.dump(2) + ",";
    const fs::path bad = env.data_folder() / "config.json.bad";
    fs::create_directories(bad / "held");  // no file can take its place
    keys_txt.write("zk-1\n");
    write_text(typo);

    Config cfg = load_config();
    EXPECT_EQ(cfg, defaults_with_keys("zk-1", ""));
    EXPECT_TRUE(bytes() == typo);
    const std::string log_text = read_file(env.data_folder() / "debug.log");
    EXPECT_NE(log_text.find("] config.json unusable, and no copy of it could be kept as config.json.bad; this run "
                            "uses the defaults and leaves the file as it is\r\n"),
              std::string::npos)
        << log_text;
    EXPECT_EQ(log_text.find("\r\n"), log_text.size() - 2) << "one line";
    cfg["last_answer"] = "答案";
    save_config(cfg);
    EXPECT_TRUE(bytes() == typo);
    EXPECT_TRUE(fs::is_directory(bad / "held"));
}

TEST_F(ConfigFile, OddButUsableFiles) {
    // Shapes the loader does not look into further: kept, file not rewritten.
    const std::vector<const char*> texts = {
        R"({"preset_rev": 8, "providers": "text"})",
        R"({"preset_rev": 8, "providers": []})",
        R"({"preset_rev": 8, "providers": [1, 2]})",
        R"({"preset_rev": 8, "providers": 0})",
        R"({"preset_rev": 8, "providers": null})",
        R"({"preset_rev": 8, "selected_models": 3, "overlay_pos": "x"})",
    };
    const std::string nested = R"({"preset_rev": 8, "x": )" + std::string(200, '[') + "1" +
                               std::string(200, ']') + "}";
    std::vector<std::string> all(texts.begin(), texts.end());
    all.push_back(nested);  // deep, but within reason
    for (const std::string& text : all) {
        write_text(text);
        const Config cfg = load_config();
        const Config file_rec = Config::parse(text);
        for (const auto& item : file_rec.items()) EXPECT_EQ(cfg[item.key()], item.value()) << text;
        EXPECT_EQ(bytes(), text);
    }
}

TEST_F(ConfigFile, HugeFileIsUnusable) {
    write_text(R"({"preset_rev": 8, "last_answer": ")" + std::string(17u << 20, 'a') + "\"}");
    EXPECT_EQ(load_config(), default_config());
    EXPECT_EQ(bytes(), kDefaultFile);
}

TEST_F(ConfigFile, LargeButReasonableFileIsRead) {
    Config rec = rev8_file();
    rec["last_answer"] = std::string(1u << 20, 'a');
    write_json(rec);
    EXPECT_EQ(load_config()["last_answer"], rec["last_answer"]);
}

// config.json is there but cannot be read: it may hold the only copy of the
// user's keys, so the run goes on with the defaults and never writes over it.
TEST_F(ConfigFile, AFileThatCannotBeReadIsLeftAloneForTheWholeRun) {
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<bool()> unchanged;
    };
    std::vector<Case> cases = {
        {"a folder", [&] { fs::create_directories(file()); }, [&] { return fs::is_directory(file()); }},
    };
#ifndef _WIN32
    cases.push_back({"a FIFO, which nobody writes into",
                     [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
                     [&] { return fs::is_fifo(fs::symlink_status(file())); }});
    // Root reads whatever the permissions say.
    if (::geteuid() != 0) {
        const std::string kept = rev8_file().dump(2);
        cases.push_back({"a file without read permission",
                         [&, kept] {
                             write_text(kept);
                             fs::permissions(file(), fs::perms::owner_write);
                         },
                         [&, kept] {
                             fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
                             return bytes() == kept;
                         }});
    }
#endif
    const fs::path log = env.data_folder() / "debug.log";
    const std::string line =
        "] config.json cannot be read; this run uses the defaults and leaves the file as it is\r\n";
    keys_txt.write("zk-1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log);
        c.make();
        Config cfg = load_config();
        EXPECT_EQ(cfg, defaults_with_keys("zk-1", ""));
        const std::string log_text = read_file(log);
        EXPECT_NE(log_text.find(line), std::string::npos) << log_text;
        EXPECT_EQ(log_text.find("\r\n"), log_text.size() - 2) << "one line";

        // Every later save of the run (an answer, a drag, the settings).
        cfg["last_answer"] = "答案";
        save_config(cfg);
        save_config(cfg);
        EXPECT_TRUE(c.unchanged());
        std::vector<std::string> others = strays();
        EXPECT_EQ(others, std::vector<std::string>{"debug.log"}) << "no config.json.bad, no temporary";
        fs::remove_all(file());
    }

    // The next run that can read its file saves again.
    write_json(rev8_file());
    Config cfg = load_config();
    cfg["last_answer"] = "下一次";
    save_config(cfg);
    EXPECT_EQ(on_disk()["last_answer"], "下一次");
}

// ---- keys at rest --------------------------------------------------------------

TEST_F(ConfigFile, PlainKeysAreUsedAndWrittenSealed) {
    Config rec = rev8_file();
    rec["keys"]["zhipu"] = "zk-plain";
    rec["keys"]["kimi"] = seal("km-sealed");
    write_json(rec);
    const Config cfg = load_config();
    EXPECT_EQ(cfg["keys"]["zhipu"], "zk-plain");
    EXPECT_EQ(cfg["keys"]["kimi"], "km-sealed");
    EXPECT_NE(bytes().find("zk-plain"), std::string::npos);  // not rewritten by the load

    const Config before = cfg;
    save_config(cfg);
    EXPECT_EQ(cfg, before);  // the record keeps its plain keys
    EXPECT_EQ(bytes().find("zk-plain"), std::string::npos);
    EXPECT_EQ(bytes().find("km-sealed"), std::string::npos);
    const Config disk = on_disk();
    EXPECT_EQ(open_sealed(disk["keys"]["zhipu"]), "zk-plain");
    EXPECT_EQ(open_sealed(disk["keys"]["kimi"]), "km-sealed");
    EXPECT_EQ(load_config(), cfg);
}

#ifndef _WIN32
// A key sealed under another user's master key (the Windows side checks
// foreign DPAPI values with the platform layer's own tests).
TEST_F(ConfigFile, SealedKeyThatCannotBeOpenedSurvivesSaves) {
    // One sealed under another master key, one damaged, one from Windows.
    env.set("XDG_DATA_HOME", (env.root() / "other-machine").u8string());
    const std::string foreign = seal("zk-elsewhere");
    env.set("XDG_DATA_HOME", (env.root() / "share").u8string());
    const std::string damaged = "kelvane:sodium:v1:AAAA";
    const std::string windows = "kelvane:dpapi:v1:AQAAANCMnd8BFdERjHoAwE";

    Config rec = rev8_file();
    rec["keys"]["zhipu"] = foreign;
    rec["keys"]["deepseek"] = damaged;
    rec["keys"]["kimi"] = windows;
    rec["keys"]["doubao"] = "db-plain";
    write_json(rec);

    Config cfg = load_config();
    for (const char* slot : {"zhipu", "deepseek", "kimi"}) EXPECT_EQ(cfg["keys"][slot], "") << slot;
    EXPECT_EQ(cfg["keys"]["doubao"], "db-plain");

    cfg["last_answer"] = "答";
    save_config(cfg);
    Config disk = on_disk();
    EXPECT_EQ(disk["keys"]["zhipu"], foreign);
    EXPECT_EQ(disk["keys"]["deepseek"], damaged);
    EXPECT_EQ(disk["keys"]["kimi"], windows);
    EXPECT_EQ(open_sealed(disk["keys"]["doubao"]), "db-plain");
    EXPECT_EQ(disk["last_answer"], "答");

    // A key set by the user replaces the old sealed text for good.
    cfg["keys"]["zhipu"] = "zk-new";
    save_config(cfg);
    EXPECT_EQ(open_sealed(on_disk()["keys"]["zhipu"]), "zk-new");
    cfg["keys"]["zhipu"] = "";
    save_config(cfg);
    disk = on_disk();
    EXPECT_EQ(disk["keys"]["zhipu"], "");
    EXPECT_EQ(disk["keys"]["deepseek"], damaged);

    // A migration keeps it as well.
    Config old = disk;
    old["preset_rev"] = 7;
    write_json(old);
    cfg = load_config();
    EXPECT_EQ(cfg["keys"]["deepseek"], "");
    EXPECT_EQ(on_disk()["keys"]["deepseek"], damaged);

    // A later load starts afresh: nothing remembered from an earlier file.
    Config clean = rev8_file();
    write_json(clean);
    cfg = load_config();
    save_config(cfg);
    for (const char* slot : {"zhipu", "deepseek", "kimi"}) EXPECT_EQ(on_disk()["keys"][slot], "") << slot;
}
#endif

// ---- file format ---------------------------------------------------------------

TEST_F(ConfigFile, FormatOfValues) {
    Config cfg = default_config();
    cfg["overlay_pos"] = {100, -200};
    cfg["last_answer"] = "答案\n\t\"引号\"\\ \x01 \xF0\x9F\x98\x80 \x7F";
    cfg["ratio"] = 0.1;
    cfg["big"] = 12345678901234ll;
    cfg["empty_list"] = Config::array();
    save_config(cfg);
    const std::string text = bytes();
    for (const char* expected : {
             "\r\n  \"overlay_pos\": [\r\n    100,\r\n    -200\r\n  ],\r\n",
             "\r\n  \"last_answer\": \"答案\\n\\t\\\"引号\\\"\\\\ \\u0001 \xF0\x9F\x98\x80 \x7F\",\r\n",
             "\r\n  \"ratio\": 0.1,\r\n",
             "\r\n  \"big\": 12345678901234,\r\n",
             "\r\n  \"selected_models\": {},\r\n",
             "\r\n  \"empty_list\": []\r\n}",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    EXPECT_EQ(on_disk(), cfg);
}

TEST_F(ConfigFile, InvalidUtf8InTheRecordIsWrittenAsReplacement) {
    Config cfg = default_config();
    cfg["last_answer"] = "ok\xFF";
    save_config(cfg);
    EXPECT_TRUE(is_valid_utf8(bytes()));
    EXPECT_EQ(on_disk()["last_answer"], "ok\xEF\xBF\xBD");
    EXPECT_EQ(cfg["last_answer"], "ok\xFF");
}

// ---- from several threads ------------------------------------------------------

// Log lines come from any thread, each looking up the data folder; a save
// may run beside them and writes an unopened sealed key back from the map
// that load_config filled. Every line arrives whole, the file stays whole.
TEST_F(ConfigFile, LogLinesAndSavesFromSeveralThreadsAtOnce) {
    // A sealed value that cannot be opened here (damaged in the middle, so
    // on every system).
    std::string foreign = seal("zk-elsewhere");
    char& middle = foreign[foreign.size() - 12];
    middle = middle == 'A' ? 'B' : 'A';
    Config rec = rev8_file();
    rec["keys"]["zhipu"] = foreign;
    write_json(rec);
    const Config cfg = load_config();
    ASSERT_EQ(cfg["keys"]["zhipu"], "");

    constexpr int kThreads = 4;
    constexpr int kLines = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                append_log_line("thread " + std::to_string(t) + " line " + std::to_string(i));
                if (i % 10 == 0) save_config(cfg);
            }
        });
    for (std::thread& t : threads) t.join();

    const std::string log = read_file(env.data_folder() / "debug.log");
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "] thread " + std::to_string(t) + " line " + std::to_string(i) + "\r\n";
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
    EXPECT_EQ(on_disk()["keys"]["zhipu"], foreign);
    EXPECT_EQ(load_config(), cfg);
}

// ---- failed saves ----------------------------------------------------------------

TEST_F(ConfigFile, SaveWhereNothingCanBeWritten) {
    fs::create_directories(file());  // a folder where the file should be
    Config cfg = default_config();
    cfg["keys"]["zhipu"] = "zk-1";
    const Config before = cfg;
    save_config(cfg);
    EXPECT_EQ(cfg, before);
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(strays().empty());
}

#ifndef _WIN32
// POSIX permissions and resource limits.
TEST_F(ConfigFile, OwnerOnlyPermissionsEvenOverAnOpenFile) {
    write_json(rev8_file());
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    save_config(load_config());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(strays().empty());
}

TEST_F(ConfigFile, SaveIntoReadOnlyFolder) {
    write_json(rev8_file());
    const std::string before = bytes();
    Config cfg = load_config();
    cfg["mode"] = "two_step";

    // Permissions do not bind root: under root the save runs in a child that
    // first becomes an unprivileged user and the owner of the test's files,
    // as an ordinary user owns their own folder.
    constexpr uid_t kNobody = 65534;
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::lchown(env.root().c_str(), kNobody, kNobody), 0);
        for (const auto& entry : fs::recursive_directory_iterator(env.root()))
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    fs::permissions(env.data_folder(), fs::perms::owner_read | fs::perms::owner_exec);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(2);
        if (::access(env.data_folder().c_str(), W_OK) == 0) ::_exit(3);  // the folder must refuse
        save_config(cfg);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    fs::permissions(env.data_folder(), fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status)) << "the saving child died: " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: could not drop root; 3: the folder was writable";
    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(strays().empty());
}

TEST_F(ConfigFile, FailedSealingLeavesTheFileUntouched) {
    write_json(rev8_file());
    Config cfg = load_config();
    const std::string before = bytes();
    // No master key can be made under a regular file.
    write_file(env.root() / "blocked", "x");
    env.set("XDG_DATA_HOME", (env.root() / "blocked").u8string());
    cfg["keys"]["zhipu"] = "zk-1";
    cfg["mode"] = "two_step";
    save_config(cfg);
    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(strays().empty());
}

TEST_F(ConfigFile, FailedWriteLeavesTheOldFileIntact) {
    write_json(rev8_file());
    Config cfg = load_config();
    const std::string before = bytes();
    cfg["last_answer"] = std::string(4096, 'x');

    // Files may not grow past 100 bytes: the write of the new text fails midway.
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    save_config(cfg);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(strays().empty());
    save_config(cfg);  // and with room again it works
    EXPECT_EQ(on_disk()["last_answer"], cfg["last_answer"]);
}
#endif

}  // namespace
}  // namespace kelvane
