// What the run script arranged on the desktop before starting the tests.
// Checks that need one of these values skip when it was not given (a run
// by hand on Windows).
#pragma once

#include <cstdint>
#include <optional>

struct DesktopExpectations {
    std::optional<int> screen_width;
    std::optional<int> screen_height;
    std::optional<int> pointer_x;
    std::optional<int> pointer_y;
    std::optional<std::uint32_t> root_rgb;  // 0xRRGGBB
};

const DesktopExpectations& desktop_expectations();
