#include "platform/platform.h"
#include "platform/secret_form.h"

#include <windows.h>
#include <wincrypt.h>

#include <memory>

namespace platform {

namespace {

struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

// Owns a buffer that DPAPI handed out with the plain key in it: wiped
// before it goes back to the heap.
class PlainBlob {
public:
    explicit PlainBlob(DATA_BLOB blob) : blob_(blob) {}
    ~PlainBlob() {
        if (blob_.pbData) SecureZeroMemory(blob_.pbData, blob_.cbData);
        LocalFree(blob_.pbData);
    }
    PlainBlob(const PlainBlob&) = delete;
    PlainBlob& operator=(const PlainBlob&) = delete;
    std::string text() const {
        if (blob_.pbData == nullptr || blob_.cbData == 0) return {};
        return std::string(reinterpret_cast<const char*>(blob_.pbData), blob_.cbData);
    }

private:
    DATA_BLOB blob_;
};

std::optional<std::string> base64_encode(const BYTE* data, DWORD size) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD chars = 0;
    if (!CryptBinaryToStringA(data, size, flags, nullptr, &chars)) return std::nullopt;
    std::string out(chars, '\0');
    if (!CryptBinaryToStringA(data, size, flags, out.data(), &chars)) return std::nullopt;
    out.resize(chars);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
    DWORD bytes = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              nullptr, &bytes, nullptr, nullptr))
        return std::nullopt;
    std::string out(bytes, '\0');
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(out.data()), &bytes, nullptr, nullptr))
        return std::nullopt;
    out.resize(bytes);
    return out;
}

}  // namespace

std::optional<std::string> protect_secret(const std::string& plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::unique_ptr<void, LocalFreeDeleter> owned(out.pbData);
    auto text = base64_encode(out.pbData, out.cbData);
    if (!text) return std::nullopt;
    return std::string(kDpapiPrefix) + *text;
}

std::optional<std::string> unprotect_secret(const std::string& sealed) {
    if (sealed.rfind(kDpapiPrefix, 0) != 0) return std::nullopt;
    auto blob = base64_decode(sealed.substr(sizeof(kDpapiPrefix) - 1));
    if (!blob || blob->empty()) return std::nullopt;
    DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    return PlainBlob(out).text();
}

}  // namespace platform
