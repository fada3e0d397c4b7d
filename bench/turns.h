// turns: what the drivers share about taking turns: the order of the servers' segments
// in a turn, each server given as PID:DIR, and the wait after a segment until nothing
// of its server is left running. bench/measuring.py orders the Lines row the same way.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// The longest wait after a segment: a server still busy then is said so and the next
// segment runs all the same, so that a server that never settles cannot hang the run.
constexpr std::chrono::milliseconds SETTLE_BOUND{2000};

// A server the driver feeds: its process and the directory it listens in.
struct ServerArg {
    pid_t pid;
    const char *dir;
};

// Each PID:DIR word of words as a ServerArg; an empty list when a word is not one.
inline std::vector<ServerArg> parse_servers(char **words, int count) {
    std::vector<ServerArg> servers;
    for (int i = 0; i < count; ++i) {
        char *end = nullptr;
        const long pid = std::strtol(words[i], &end, 10);
        if (pid <= 0 || *end != ':' || end[1] == '\0') return {};
        servers.push_back({static_cast<pid_t>(pid), end + 1});
    }
    return servers;
}

// The positions of count servers in turn number turn: a balanced Latin square (a
// Williams design), so that over each whole cycle of turns (count of them, or twice
// that for an odd count) each server comes just after each other equally often, and
// whatever one leaves behind falls on every other alike.
inline std::vector<size_t> segment_order(long turn, size_t count) {
    std::vector<size_t> first;  // 0, 1, n-1, 2, n-2, ...
    for (size_t k = 0; k < count; ++k)
        first.push_back(k == 0 ? 0 : k % 2 == 1 ? (k + 1) / 2 : count - k / 2);
    const size_t cycle = count % 2 == 0 ? count : 2 * count;
    const size_t row = static_cast<size_t>(turn) % cycle;
    std::vector<size_t> order;
    for (size_t i = 0; i < count; ++i)
        order.push_back((first[i] + row) % count);
    if (row >= count) std::reverse(order.begin(), order.end());  // the mirrored half
    return order;
}

// The text of a file of /proc; empty when it cannot be read, as when its process ended.
inline std::string proc_text(const std::string &path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    (void)close(fd);  // read only
    return text;
}

// The fields of a /proc stat text after its name, the state letter first; nullptr when
// the text is cut short, as when its process or thread ended while it was read.
inline const char *fields_after_name(const std::string &stat) {
    const size_t after_name = stat.rfind(") ");  // the name may hold spaces and ')'
    if (after_name == std::string::npos || after_name + 4 > stat.size()) return nullptr;
    return &stat[after_name + 2];
}

// The parent of each process now, from /proc/PID/stat; a process that ends while it is
// read is left out.
inline std::map<pid_t, pid_t> process_parents() {
    std::map<pid_t, pid_t> parents;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return parents;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid <= 0) continue;
        const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
        if (const char *fields = fields_after_name(stat))  // "S PPID ..."
            parents[pid] = static_cast<pid_t>(std::strtol(fields + 2, nullptr, 10));
    }
    (void)closedir(proc);  // read only
    return parents;
}

// True when root or one of its descendants has a thread that is runnable.
inline bool tree_runnable(pid_t root) {
    const auto parents = process_parents();
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i)  // grows as children are found
        for (const auto &[pid, parent] : parents)
            if (parent == tree[i]) tree.push_back(pid);
    for (const pid_t pid : tree) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR *dir = opendir(tasks.c_str());
        if (dir == nullptr) continue;  // it ended
        bool runnable = false;
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string stat = proc_text(tasks + "/" + entry->d_name + "/stat");
            const char *fields = fields_after_name(stat);
            runnable = runnable || (fields != nullptr && *fields == 'R');
        }
        (void)closedir(dir);  // read only
        if (runnable) return true;
    }
    return false;
}

// Waits, a millisecond at a time (leaving the CPU to what is still busy), until no
// process of server's is runnable at two looks in a row, or SETTLE_BOUND has passed;
// then says so on standard error, naming program, and returns false. One look is not
// enough: a child forked while the table is read is missed, and its parent already
// asleep.
inline bool wait_until_settled(const ServerArg &server, const char *program) {
    const auto deadline = std::chrono::steady_clock::now() + SETTLE_BOUND;
    for (int idle_looks = 0; idle_looks < 2;) {
        idle_looks = tree_runnable(server.pid) ? 0 : idle_looks + 1;
        if (idle_looks == 0 && std::chrono::steady_clock::now() >= deadline) {
            (void)std::fprintf(
                stderr, "%s: unsettled: the server in %s (pid %d) still runnable after %lld ms\n",
                program, server.dir, static_cast<int>(server.pid),
                static_cast<long long>(SETTLE_BOUND.count()));
            return false;
        }
        const timespec millisecond{0, 1'000'000};
        (void)nanosleep(&millisecond, nullptr);  // cut short, it only looks again sooner
    }
    return true;
}
