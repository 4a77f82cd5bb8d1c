// Saves record B, then A, then B... until it is killed. Writes one byte to
// stdout once the first save is complete, so the killer knows the loop runs.
#include "config/config.h"
#include "fault_records.h"

#include <unistd.h>

int main() {
    const kelvane::Config a = kelvane::test::fault_record('A');
    const kelvane::Config b = kelvane::test::fault_record('B');
    kelvane::save_config(b);
    if (::write(STDOUT_FILENO, "r", 1) != 1) return 1;
    for (;;) {
        kelvane::save_config(a);
        kelvane::save_config(b);
    }
}
