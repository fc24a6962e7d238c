// Threads started by the host and by the programs around it take no
// asynchronous signals: those reach the thread that waits for them, never a
// real-time thread (whose handler would be a system call in its period) or
// a writer that, under some runtimes, would take one only when it next wakes.
#ifndef HALHOST_SIGNALS_H
#define HALHOST_SIGNALS_H

#include <pthread.h>

#include <csignal>

namespace halhost {

// While it lives, this thread blocks every signal but those of its own
// faults; a thread started meanwhile inherits the mask and keeps it.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t old_;
};

} // namespace halhost

#endif
