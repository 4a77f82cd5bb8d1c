// A save of config.json killed with SIGKILL at any moment leaves a file that
// loads as the previous or the new record, and killed saves do not leave
// their temporary files piling up.
#include "config/config.h"
#include "fault_records.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

extern char** environ;

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Temporary files of config.json's saves in the data folder.
int temporaries(const fs::path& folder) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("config.json.tmp-", 0) == 0) ++n;
    return n;
}

// The save loop, started; returns once its first save is complete.
pid_t start_save_loop() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(KELVANE_SAVE_LOOP), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start the save loop");
    }
    pollfd ready{out[0], POLLIN, 0};
    char byte = 0;
    const bool started = ::poll(&ready, 1, 30000) == 1 && ::read(out[0], &byte, 1) == 1;
    ::close(out[0]);
    if (!started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("the save loop did not start");
    }
    return pid;
}

TEST(ConfigSaveUnderKill, EveryKillLeavesTheOldOrTheNewRecord) {
    test::TempEnv env;
    const Config a = test::fault_record('A');
    const Config b = test::fault_record('B');
    save_config(a);  // a file from the start (and the master key)
    const fs::path folder = env.data_folder();
    const fs::path file = folder / "config.json";
    ASSERT_EQ(load_config(), a);

    // Kill within about three saves of the loop, so that some kills land
    // after a B, some after an A, and some in the middle of a save.
    const auto started = std::chrono::steady_clock::now();
    save_config(b);
    save_config(a);
    const auto one_save = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - started) / 2;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delay_us(0, std::max<long>(3000, 3 * one_save.count()));
    int loaded_a = 0, loaded_b = 0, left_temporaries = 0;
    // Where a kill lands is down to the scheduler: kill at least kKills
    // times, and on until every outcome has been seen (a busy machine can
    // miss the short window of a temporary file for many kills in a row).
    constexpr int kKills = 50;
    constexpr int kMostKills = 400;
    const auto all_seen = [&] { return loaded_a > 0 && loaded_b > 0 && left_temporaries > 0; };
    for (int i = 0; i < kMostKills && (i < kKills || !all_seen()); ++i) {
        const pid_t pid = start_save_loop();
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

        const Config loaded = load_config();
        const bool is_a = loaded == a, is_b = loaded == b;
        ASSERT_TRUE(is_a || is_b) << "kill " << i << " left a file that loads as neither record";
        loaded_a += is_a;
        loaded_b += is_b;
        // At most the one temporary of the save just killed: each save first
        // removes those of processes that are gone.
        const int left = temporaries(folder);
        ASSERT_LE(left, 1) << "kill " << i;
        left_temporaries += left;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The kills did land on running saves, in all their phases.
    EXPECT_GT(loaded_a, 0);
    EXPECT_GT(loaded_b, 0);
    EXPECT_GT(left_temporaries, 0) << "no kill landed between creating a temporary and the rename";

    save_config(a);
    EXPECT_EQ(temporaries(folder), 0);
    EXPECT_EQ(load_config(), a);
}

}  // namespace
}  // namespace kelvane
