/*
 * Runs a Python process that records what arrives at a notification socket, and lets a test query
 * that record. The constructor waits for the process's ready file before it sets NOTIFY_SOCKET, so
 * the services under test have to be started after it. The queries share no state but the output
 * file, which they read afresh from its start. The destructor ends the process and removes the
 * folder with the record.
 */
#include "tests/support/notify_listener.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvo::test {

namespace fs = std::filesystem;

NotifyListener::NotifyListener() {
    char pattern[] = "/tmp/korvo-notify-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    socket_ = folder_ + "/notify.sock";
    output_ = folder_ + "/datagrams.txt";
    // The script is looked up beside this source file, so the source tree has to be there at run
    // time.
    const std::string script = (fs::path(__FILE__).parent_path() / "notify_listener.py").string();
    std::vector<std::string> all{"python3", script, socket_, output_};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("python3 could not be started");
    pid_ = pid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(output_ + ".ready")) {
        int status = 0;
        // Notices a script that ends early without waiting out the 60 seconds. The call also reaps
        // it, so pid_ goes back to -1.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the notification listener ended");
        }
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the notification listener did not bind");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::setenv("NOTIFY_SOCKET", socket_.c_str(), 1);
}

NotifyListener::~NotifyListener() {
    ::unsetenv("NOTIFY_SOCKET");
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Reaped before the folder is removed, so the process can no longer write there; an
        // interrupted wait is repeated.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::vector<NotifyListener::Datagram> NotifyListener::Datagrams() const {
    std::vector<Datagram> result;
    std::ifstream in(output_);
    std::string line;
    while (std::getline(in, line)) {
        Datagram d;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) {
            const auto eq = field.find('=');
            // Only the first '=' splits: STATUS=a=b gives the value a=b. Without one, the whole
            // field becomes a key with an empty value.
            d.emplace(field.substr(0, eq), eq == std::string::npos ? std::string() : field.substr(eq + 1));
        }
        result.push_back(std::move(d));
    }
    return result;
}

bool NotifyListener::WaitFor(const std::string& key, const std::string& value, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The record is searched before the clock is read, so earlier datagrams count and a timeout of
    // 0 still looks once.
    for (;;) {
        for (const Datagram& d : Datagrams()) {
            const auto range = d.equal_range(key);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == value) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The multimap sorts by key, so STATUS=up sent before READY=1 reads "READY=1,STATUS=up,;".
std::string NotifyListener::Text() const {
    std::string text;
    for (const Datagram& d : Datagrams()) {
        for (const auto& [k, v] : d) text += k + "=" + v + ",";
        text += ";";
    }
    return text;
}

}  // namespace korvo::test
