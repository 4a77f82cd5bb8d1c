#include "support/temp_env.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#endif

namespace kelvane::test {

namespace {

// A new folder of a random name under the system's temporary folder.
std::filesystem::path make_unique_folder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto name = "kelvane-test-" + std::to_string(random()) + std::to_string(random());
        const auto path = std::filesystem::temp_directory_path() / name;
        if (std::filesystem::create_directory(path)) return path;
    }
    throw std::runtime_error("no fresh temporary folder");
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
    std::wstring out(utf8.size(), L'\0');
    out.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                            out.data(), static_cast<int>(out.size()))));
    return out;
}
#endif

// The value as UTF-8 (getenv would give the ANSI code page's rendering on
// Windows, which loses a user name outside it).
std::optional<std::string> get_variable(const std::string& name) {
#ifdef _WIN32
    const wchar_t* value = _wgetenv(wide(name).c_str());
    if (!value) return std::nullopt;
    const int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), n, nullptr, nullptr);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
#else
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // Values are UTF-8, as the program's paths are; an empty value removes
    // the variable, from the process environment too.
    _wputenv_s(wide(name).c_str(), wide(value.value_or("")).c_str());
#else
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
#endif
}

}  // namespace

TempEnv::TempEnv() {
    root_ = make_unique_folder();
    std::filesystem::create_directories(root_ / "runtime");
    set("HOME", (root_ / "home").u8string());
    set("APPDATA", appdata().u8string());
    set("XDG_DATA_HOME", (root_ / "share").u8string());
    set("XDG_CONFIG_HOME", (root_ / "config").u8string());
    set("XDG_RUNTIME_DIR", (root_ / "runtime").u8string());
    std::filesystem::create_directories(root_ / "home");
}

TempEnv::~TempEnv() {
    for (const auto& [name, value] : saved_) set_variable(name, value);
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
}

void TempEnv::set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = get_variable(name);
    set_variable(name, value);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace kelvane::test
