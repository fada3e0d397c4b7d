// Signal handlers for the scope of a test, installed without SA_RESTART so that a
// blocking call a signal lands in fails with EINTR (or returns a short count)
// instead of resuming: the deterministic way to reach the wrappers' retry paths.
#pragma once

#include <signal.h>

#include <atomic>
#include <optional>

namespace upcase_test {

// Sets the action of signo to handler (no SA_RESTART, nothing else blocked) for the
// object's life, then restores the action it found. Throws if it cannot be set.
class ScopedSignalAction {
  public:
    ScopedSignalAction(int signo, void (*handler)(int));
    ScopedSignalAction(const ScopedSignalAction &) = delete;
    ScopedSignalAction &operator=(const ScopedSignalAction &) = delete;
    ~ScopedSignalAction();

  private:
    int signo_;
    struct sigaction previous_ {};
};

// Counts deliveries of signo to a handler installed as ScopedSignalAction does. The
// count is shared with the handler, so only one counter may exist at a time.
class SignalCounter {
  public:
    // Starts counting at 0. Throws if the handler cannot be installed.
    explicit SignalCounter(int signo);

    int signo() const { return signo_; }
    // Deliveries since construction.
    long count() const { return count_.load(); }

  private:
    static_assert(std::atomic<long>::is_always_lock_free, "the handler must not take a lock");
    static void on_signal(int);
    static inline std::atomic<long> count_{0};
    int signo_;
    std::optional<ScopedSignalAction> action_;
};

}  // namespace upcase_test
