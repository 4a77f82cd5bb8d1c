#pragma once

namespace kelvane {

// The interface font is "Microsoft YaHei"; where it is missing (Linux), the
// same name resolves to an installed CJK font so Chinese text renders.
void install_font_fallbacks();

}  // namespace kelvane
