// keys.txt beside this test program (where the program looks for it). Each
// test program has its own output folder, so the file is private to it; the
// guard removes it before and after the test.
#pragma once

#include "config/keys_file.h"
#include "support/temp_env.h"

#include <filesystem>
#include <string>

namespace kelvane::test {

class KeyFileGuard {
public:
    KeyFileGuard() { remove(); }
    ~KeyFileGuard() { remove(); }
    KeyFileGuard(const KeyFileGuard&) = delete;
    KeyFileGuard& operator=(const KeyFileGuard&) = delete;

    static std::filesystem::path path() { return std::filesystem::path(keys_txt_path()); }
    void write(const std::string& bytes) const { write_file(path(), bytes); }

private:
    static void remove() {
        std::error_code ec;
        std::filesystem::remove_all(path(), ec);
    }
};

}  // namespace kelvane::test
