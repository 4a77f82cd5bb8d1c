#include "api/warm_start.h"

#include "api/background.h"
#include "api/capture_reducer.h"
#include "api/exchange.h"
#include "api/http.h"
#include "api/strategies.h"
#include "platform/platform.h"

#include <string>

namespace kelvane {

void warm_up(CaptureShape capture) {
    warm_up_http();
    try {
        _prepare_scaler(capture.width, capture.height, capture.band_rows);
    } catch (...) {
        // The first question sets the scaler up itself.
    }
}

void start_warm_up(std::function<CaptureShape()> capture_shape, const Config& cfg) {
    try {
        const std::string base_url = _first_base_url(cfg);
        if (!base_url.empty()) platform::prepare_system_proxy(_chat_url(base_url));
    } catch (...) {
        // The first question looks for its proxy itself.
    }
    try {
        start_detached([capture_shape = std::move(capture_shape)] {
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
