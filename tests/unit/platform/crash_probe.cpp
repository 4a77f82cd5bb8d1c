// Installs the crash trace, then dies the way its argument names, holding a
// key and a request body in memory as the program would:
//   crash_probe <log path> segv|bus|fpe|ill|abrt|kill|worker-overflow
// Before a fault of its own it prints the faulting function's offset in
// this program's file, in hexadecimal. Exits with 3 if it is still alive
// afterwards.
#include "base/background.h"
#include "platform/platform.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The faults are real ones, as the program would meet them, not raised
// signals; the sanitizers must not catch them first.
__attribute__((noinline)) void write_to_a_page_without_access() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

__attribute__((noinline)) void read_past_the_end_of_a_mapped_file() {
    std::FILE* empty = std::tmpfile();
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0);
    (void)*static_cast<volatile const char*>(page);
}

// Both unknown to the compiler, which would otherwise divide without a
// division instruction.
volatile int g_numerator = 7;
volatile int g_zero = 0;

__attribute__((noinline, no_sanitize("undefined"))) void divide_by_zero() {
    std::printf("%d\n", g_numerator / g_zero);
}

__attribute__((noinline)) void run_an_invalid_instruction() {
    __builtin_trap();
}

volatile bool g_deeper = true;

// Each call keeps a frame of its own: the sum after the call is no tail call.
__attribute__((noinline)) int overflow_the_stack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return g_deeper ? overflow_the_stack(depth + 1) + frame[0] : 0;
}

void (*fault_of(const std::string& mode))() {
    if (mode == "segv") return write_to_a_page_without_access;
    if (mode == "bus") return read_past_the_end_of_a_mapped_file;
    if (mode == "fpe") return divide_by_zero;
    if (mode == "ill") return run_an_invalid_instruction;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    platform::install_crash_trace(argv[1], "");
    volatile char key[] = "sk-probe-secret-0123456789";
    const std::string body = std::string("{\"model\":\"m\",\"messages\":\"probe-body\"}") + std::string(64, ' ');
    const std::string mode = argv[2];
    if (void (*const fault)() = fault_of(mode)) {
        Dl_info self{};
        if (!dladdr(reinterpret_cast<void*>(fault), &self)) return 4;
        std::printf("%zx\n", reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(fault)) -
                                 reinterpret_cast<std::uintptr_t>(self.dli_fbase));
        std::fflush(stdout);
        void (*volatile call)() = fault;
        call();
    }
    if (mode == "worker-overflow") {
        // On a thread the program starts as it starts its own; this one
        // waits for the crash.
        kelvane::start_detached([] { std::printf("%d\n", overflow_the_stack(0)); });
        sleep(60);
    }
    if (mode == "abrt") std::abort();
    if (mode == "kill") kill(getpid(), SIGSEGV);
    std::printf("%c%zu\n", key[0], body.size());
    return 3;
}
