// Errors of the answering service. Every caller shows or logs only what(),
// so each carries one readable text and nothing else that matters.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// The service's own failures (empty answer, unknown request format, a reply
// of an unexpected shape, an image that cannot be encoded...).
class ApiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The provider answered with a status other than 200.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int status_code, const std::string& text)
        : std::runtime_error(text), status(status_code) {}

    int status;
};

}  // namespace kelvane
