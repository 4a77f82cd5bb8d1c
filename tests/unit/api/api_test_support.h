// Shared pieces of the answering-service tests.
#pragma once

#include "base/screen_image.h"
#include "config/config_types.h"
#include "fake_provider/fake_provider_process.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::test {

// A small image of one flat colour (red 200, green 120, blue 40), in either
// layout.
std::shared_ptr<const ScreenImage> flat_image(int width, int height,
                                              PixelLayout layout = PixelLayout::Bgrx32);

// The JPEG inside a "data:image/jpeg;base64," URL (decoded by Qt, so the
// pipeline's own encoder is not its own judge).
std::vector<std::uint8_t> jpeg_of_data_url(const std::string& url);

// The message of the `Error` that `call` must throw; a call that returns
// instead fails the test, showing what it returned.
template <class Error, class Call>
std::string error_of(Call&& call) {
    try {
        ADD_FAILURE() << "answered: " << call();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

struct Decoded {
    int width = 0;
    int height = 0;
    int subsampling = -1;  // TJSAMP_*
    std::vector<std::uint8_t> rgb;
};
Decoded decode_jpeg(const std::vector<std::uint8_t>& jpeg);

// Peak signal-to-noise ratio of two 8-bit buffers of one size, in dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
// The same for the luma (BT.601) of two RGB buffers.
double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// A port on 127.0.0.1 that nothing listens on.
int closed_port();

// A port on 127.0.0.1 that never answers a connection attempt, as a proxy
// behind a router that drops packets: a listener whose accept queue is
// full.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A fresh environment without proxies, and a fake provider on plain HTTP.
class FakeProviderTest : public ::testing::Test {
protected:
    FakeProviderTest();
    ~FakeProviderTest() override;

    // The JSON body of the i-th chat request the server received.
    Config request_body(std::size_t i) const;
    // Paths of the chat requests received, in order.
    std::vector<std::string> request_paths() const;

    TempEnv env;
    FakeProvider server;
};

}  // namespace kelvane::test
