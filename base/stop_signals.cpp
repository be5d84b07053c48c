// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/stop_signals.h"

#include <pthread.h>

#include <csignal>

namespace tarvo::base {

sigset_t StopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    return stop;
}

sigset_t HoldStopSignals()
{
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return stop;
}

}  // namespace tarvo::base
