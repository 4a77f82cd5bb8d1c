// Memory whose last byte is the last of its page, with an unreadable page
// after it: reading past the end faults at once instead of going unseen.
// A Windows grab of a 4K monitor ends exactly on a page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane::test {

class PageEndBuffer {
public:
    explicit PageEndBuffer(std::size_t bytes);  // throws std::runtime_error
    ~PageEndBuffer();
    PageEndBuffer(const PageEndBuffer&) = delete;
    PageEndBuffer& operator=(const PageEndBuffer&) = delete;

    std::uint8_t* data() const { return data_; }

private:
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    std::uint8_t* data_ = nullptr;
};

}  // namespace kelvane::test
