#include "page_end.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvane::test {

PageEndBuffer::PageEndBuffer(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t usable = (bytes + page - 1) / page * page;
    mapped_ = usable + page;
    mapping_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    auto* base = static_cast<std::uint8_t*>(mapping_);
    if (mprotect(base + usable, page, PROT_NONE) != 0) {
        munmap(mapping_, mapped_);
        throw std::runtime_error("mprotect failed");
    }
    data_ = base + usable - bytes;
}

PageEndBuffer::~PageEndBuffer() { munmap(mapping_, mapped_); }

}  // namespace kelvane::test
