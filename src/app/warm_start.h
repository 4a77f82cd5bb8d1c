// Work moved off a question's path: set-up that costs time once and nothing
// to keep is done shortly after start-up, and the connection to the
// provider a question will ask first is prepared while the screen is still
// being captured. Both run on background threads that quitting abandons.
#pragma once

#include "capture/screenshot.h"
#include "config/config_types.h"

#include <functional>
#include <string>
#include <utility>

namespace kelvane {

// libcurl's global state, the connection cache and a ready client; the
// scaler, run once, for a capture of the given shape (none for a size
// <= 0). Blocks; never throws.
void warm_up(CaptureShape capture);

// warm_up on a background thread, with the shape capture_shape gives there
// (a size of 0 x 0 when it throws); and the search for the proxy of the
// provider that a question with this configuration would ask first, which
// on a network with automatic proxy detection can take seconds. Returns at
// once; never throws.
void start_warm_up(std::function<CaptureShape()> capture_shape, const Config& cfg);

// Tests only: what start_warm_up calls to start the proxy search, in place
// of the platform's (an empty function restores it).
void set_proxy_preparation_for_testing(std::function<void(const std::string& url)> prepare);

// Starts preconnect() to the provider that a question with this
// configuration would ask first, on a background thread; nothing when no
// provider has a key. Returns at once and never throws: a failed
// pre-connect changes nothing the user sees.
void start_preconnect(const Config& cfg);

}  // namespace kelvane
