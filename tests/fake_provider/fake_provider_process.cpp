#include "fake_provider/fake_provider_process.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kelvane::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("fake provider: " + what + (errno ? ": " + std::string(std::strerror(errno)) : ""));
}

pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        fail("cannot start " + args[0]);
    }
    return pid;
}

// Waits up to `limit` for the child; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (true) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            if (status) *status = st;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads stdout until the "PORT <n>" line, within a time limit.
int read_port(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("no PORT line within 30 s");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) fail("server exited before it listened");
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.rfind("PORT ", 0) != 0) fail("unexpected first line: " + text);
    return std::stoi(text.substr(5));
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

std::filesystem::path FakeProvider::script() { return KELVANE_FAKE_PROVIDER_SCRIPT; }

void FakeProvider::make_certs(const std::filesystem::path& dir) {
    errno = 0;
    const pid_t pid = spawn({kPython, script().string(), "make-certs", dir.string()}, -1, -1);
    int status = 0;
    if (!reap(pid, std::chrono::seconds(60), &status)) {
        kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(5));
        fail("make-certs took too long");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("make-certs failed");
}

FakeProvider::FakeProvider(const std::filesystem::path& tls_dir) : tls_dir_(tls_dir) {
    errno = 0;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        fail("pipe");
    }
    std::vector<std::string> args = {kPython, script().string(), "serve"};
    if (!tls_dir.empty()) {
        args.push_back("--tls-dir");
        args.push_back(tls_dir.string());
    }
    try {
        pid_ = spawn(args, in[0], out[1]);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        throw;
    }
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    try {
        port_ = read_port(out[0]);
    } catch (...) {
        close(out[0]);
        close(stdin_fd_);
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
        throw;
    }
    close(out[0]);
}

FakeProvider::~FakeProvider() {
    close(stdin_fd_);
    if (!reap(pid_, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
    }
}

std::string FakeProvider::url(const std::string& path) const {
    return std::string(tls_dir_.empty() ? "http" : "https") + "://127.0.0.1:" +
           std::to_string(port_) + path;
}

std::string FakeProvider::control(const char* method, const std::string& path,
                                  const std::string& body) const {
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) throw std::runtime_error("fake provider: curl_easy_init failed");
    CURL* c = easy.get();
    std::string response;
    const std::string address = url(path);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!tls_dir_.empty()) {
        const std::string ca = ca_file().string();
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200)
        throw std::runtime_error("fake provider: " + std::string(method) + " " + path + " failed: " +
                                 curl_easy_strerror(code) + " " + response);
    return response;
}

void FakeProvider::add_rules(const nlohmann::ordered_json& rules) {
    control("POST", "/__rules", rules.dump());
}

nlohmann::ordered_json FakeProvider::requests() const {
    return nlohmann::ordered_json::parse(control("GET", "/__requests", ""));
}

void FakeProvider::clear_requests() { control("DELETE", "/__requests", ""); }

nlohmann::ordered_json FakeProvider::connections() const {
    return nlohmann::ordered_json::parse(control("GET", "/__connections", ""));
}

void FakeProvider::set_idle_close(double seconds) {
    control("POST", "/__settings", nlohmann::ordered_json{{"idle_close", seconds}}.dump());
}

}  // namespace kelvane::test
