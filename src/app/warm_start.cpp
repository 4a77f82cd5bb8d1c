#include "app/warm_start.h"

#include "api/capture_reducer.h"
#include "api/exchange.h"
#include "api/http.h"
#include "api/strategies.h"
#include "base/background.h"
#include "platform/platform.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace kelvane {

void warm_up(CaptureShape capture) {
    warm_up_http();
    try {
        _prepare_scaler(capture.width, capture.height, capture.band_rows);
    } catch (...) {
        // The first question sets the scaler up itself.
    }
}

namespace {

std::mutex g_proxy_preparation_mutex;
std::function<void(const std::string&)> g_proxy_preparation;

void prepare_proxy(const std::string& url) {
    {
        std::lock_guard<std::mutex> lock(g_proxy_preparation_mutex);
        if (g_proxy_preparation) return g_proxy_preparation(url);
    }
    platform::prepare_system_proxy(url);
}

}  // namespace

void set_proxy_preparation_for_testing(std::function<void(const std::string& url)> prepare) {
    std::lock_guard<std::mutex> lock(g_proxy_preparation_mutex);
    g_proxy_preparation = std::move(prepare);
}

void start_warm_up(std::function<CaptureShape()> capture_shape, const Config& cfg) {
    std::string url;
    try {
        const std::string base_url = _first_base_url(cfg);
        if (!base_url.empty()) url = _chat_url(base_url);
    } catch (...) {
        // The first question looks for its proxy itself.
    }
    try {
        // Reading the system's proxy settings alone can take a good part of
        // a second: never on the user-interface thread.
        start_detached([capture_shape = std::move(capture_shape), url = std::move(url)] {
            try {
                if (!url.empty()) prepare_proxy(url);
            } catch (...) {
            }
            CaptureShape capture;
            try {
                if (capture_shape) capture = capture_shape();
            } catch (...) {
            }
            warm_up(capture);
        });
    } catch (...) {
        // No thread to be had: everything is set up on first use instead.
    }
}

void start_preconnect(const Config& cfg) {
    try {
        const std::string base_url = _first_base_url(cfg);
        if (base_url.empty()) return;
        start_detached([url = _chat_url(base_url)] { preconnect(url); });
    } catch (...) {
        // An empty provider list, or no thread: the question finds out itself.
    }
}

}  // namespace kelvane
