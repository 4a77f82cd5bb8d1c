// The entry of the answering service: the direct strategy (one vision model,
// falling back along a chain of providers) and the two-step strategy (text
// extraction by a vision model, then an answer from DeepSeek's model).
#pragma once

#include "base/screen_image.h"
#include "config/config_types.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr std::string_view DIRECT_PROMPT =
    "你是答题助手，根据图片内容作答。直接输出答案本身，不要任何思考过程、分析、解释或前缀。";
inline constexpr std::string_view OCR_PROMPT =
    "提取图片中的全部文字内容（题号、题目、选项原样保留），只输出文字本身，不要解释、不要作答。";
inline constexpr std::string_view REASON_PROMPT =
    "你是答题助手。下面是题目的文字内容，请直接给出答案，不要思考过程、不要解释。";

// Text extraction tries these after the configured "ocr_provider".
inline constexpr std::array<std::string_view, 3> TWO_STEP_OCR_ORDER = {"qwen", "zhipu", "doubao"};

// Called on the strategy's own thread, once per progress text, in order.
// May be empty.
using ProgressCallback = std::function<void(const std::string&)>;

// The answer (trimmed, never empty) by the strategy that cfg["mode"] names:
// two-step for exactly "two_step", direct otherwise. Throws ApiError with a
// text that lists every provider's failure; errors of the provider lookups
// themselves (an empty provider list) reach the caller unchanged.
std::string answer(const Config& cfg, const ImageList& images, const ProgressCallback& progress_cb = {});

// The base URL of the provider that answer() would ask first with this
// configuration (the first link with a key of the strategy's chain); "" when
// no provider of that chain has a key.
std::string _first_base_url(const Config& cfg);

std::string _answer_direct(const Config& cfg, const ImageList& images,
                           const ProgressCallback& progress_cb = {});
std::string _answer_two_step(const Config& cfg, const ImageList& images,
                             const ProgressCallback& progress_cb = {});

}  // namespace kelvane
