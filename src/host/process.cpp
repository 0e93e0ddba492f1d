// What belongs to the process itself, with no snapshot stand-in: signal dispositions and
// the interval timer (the data-link wait must be a real wait that a real alarm ends), and
// the environment.
#include <signal.h>
#include <sys/time.h>

#include <cstdlib>

#include "host/host.h"

namespace host {

int sigaction(int sig, const struct ::sigaction* act, struct ::sigaction* oldact) {
    return ::sigaction(sig, act, oldact);
}

int setitimer(int which, const struct ::itimerval* value, struct ::itimerval* old) {
    return ::setitimer(static_cast<__itimer_which_t>(which), value, old);
}

int getitimer(int which, struct ::itimerval* value) {
    return ::getitimer(static_cast<__itimer_which_t>(which), value);
}

const char* getenv(const char* name) { return std::getenv(name); }

}  // namespace host
