#include "support/signals.h"

#include <csignal>

#include "support/fd.h"

namespace upcase_test {

ScopedSignalAction::ScopedSignalAction(int signo, void (*handler)(int)) : signo_(signo) {
    struct sigaction action {};
    action.sa_handler = handler;
    (void)sigemptyset(&action.sa_mask);  // cannot fail for a valid set
    action.sa_flags = 0;                 // deliberately no SA_RESTART
    check_platform(sigaction(signo, &action, &previous_) == 0, "sigaction");
}

// Restoring the action the test found cannot fail for a signal it could install.
ScopedSignalAction::~ScopedSignalAction() { (void)sigaction(signo_, &previous_, nullptr); }

SignalCounter::SignalCounter(int signo) : signo_(signo) {
    count_ = 0;  // before the handler can run
    action_.emplace(signo, on_signal);
}

void SignalCounter::on_signal(int) { count_.fetch_add(1); }

}  // namespace upcase_test
