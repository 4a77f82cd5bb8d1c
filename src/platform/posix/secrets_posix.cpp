// Keys at rest on Linux: XSalsa20-Poly1305 (libsodium secretbox) under a
// random per-user master key kept in a 0600 file outside the data folder, so
// that config.json alone does not give the keys away.
#include "platform/platform.h"
#include "platform/secret_form.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

using MasterKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::string key_folder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/kelvane";
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::string(home) + "/.local/share/kelvane";
}

bool make_folders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_exact(const std::string& path, MasterKey& key) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    char extra;
    bool exact = got == key.size() && read(fd, &extra, 1) == 0;
    close(fd);
    return exact;
}

// Creates the key file whole or not at all: written under a temporary name,
// then linked into place, which fails rather than replace an existing key.
bool create_key(const std::string& path, MasterKey& key) {
    randombytes_buf(key.data(), key.size());
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && link(tmp.c_str(), path.c_str()) == 0;
    unlink(tmp.c_str());
    return ok;
}

bool load_master_key(bool create, MasterKey& key) {
    if (sodium_init() < 0) return false;
    std::string folder = key_folder();
    if (folder.empty()) return false;
    std::string path = folder + "/master.key";
    if (read_exact(path, key)) return true;
    if (!create || !make_folders(folder)) return false;
    if (create_key(path, key)) return true;
    return read_exact(path, key);  // another process created it first
}

}  // namespace

std::optional<std::string> protect_secret(const std::string& plain) {
    MasterKey key;
    if (!load_master_key(true, key)) return std::nullopt;
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key.data());
    sodium_memzero(key.data(), key.size());
    std::string text(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(box.data()),
                      box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return std::string(kSodiumPrefix) + text;
}

std::optional<std::string> unprotect_secret(const std::string& sealed) {
    if (sealed.rfind(kSodiumPrefix, 0) != 0) return std::nullopt;
    if (sodium_init() < 0) return std::nullopt;
    std::string text = sealed.substr(sizeof(kSodiumPrefix) - 1);
    std::string box(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), text.c_str(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    MasterKey key;
    if (!load_master_key(false, key)) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
    const unsigned char* cipher = nonce + crypto_secretbox_NONCEBYTES;
    size_t cipher_len = len - crypto_secretbox_NONCEBYTES;
    std::string plain(cipher_len - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), cipher,
                                        cipher_len, nonce, key.data());
    sodium_memzero(key.data(), key.size());
    if (rc != 0) return std::nullopt;
    return plain;
}

}  // namespace platform
