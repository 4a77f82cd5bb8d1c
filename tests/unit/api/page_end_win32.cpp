#include "page_end.h"

#include <windows.h>

#include <stdexcept>

namespace kelvane::test {

PageEndBuffer::PageEndBuffer(std::size_t bytes) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    const std::size_t usable = (bytes + page - 1) / page * page;
    mapped_ = usable + page;
    mapping_ = VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!mapping_) throw std::runtime_error("VirtualAlloc failed");
    auto* base = static_cast<std::uint8_t*>(mapping_);
    DWORD previous = 0;
    if (!VirtualProtect(base + usable, page, PAGE_NOACCESS, &previous)) {
        VirtualFree(mapping_, 0, MEM_RELEASE);
        throw std::runtime_error("VirtualProtect failed");
    }
    data_ = base + usable - bytes;
}

PageEndBuffer::~PageEndBuffer() { VirtualFree(mapping_, 0, MEM_RELEASE); }

}  // namespace kelvane::test
