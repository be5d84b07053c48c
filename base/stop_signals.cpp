// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/stop_signals.h"

#include <pthread.h>

#include <csignal>

namespace tarvo::base {

sigset_t HoldStopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return stop;
}

}  // namespace tarvo::base
