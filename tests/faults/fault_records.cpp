#include "fault_records.h"

#include "config/config.h"

#include <string>

namespace kelvane::test {

Config fault_record(char which) {
    Config rec = default_config();
    const std::string tag(1, which);
    rec["keys"]["zhipu"] = "zk-fault-" + tag + ".0123456789";
    rec["keys"]["dashscope"] = "sk-fault-" + tag + "-abcdef";
    rec["overlay_pos"] = Config::array({which == 'A' ? 10 : 20, 30});
    rec["last_answer"] = std::string(std::size_t{1} << 20, which);
    return rec;
}

}  // namespace kelvane::test
