// SPDX-License-Identifier: GPL-3.0-or-later
#include "hid/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace tarvo::hid {

namespace {
std::mutex g_mutex;

DiagnosticSink& Sink()
{
    static DiagnosticSink sink = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    return sink;
}
}  // namespace

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink)
{
    std::lock_guard lock(g_mutex);
    DiagnosticSink previous = std::move(Sink());
    Sink() = std::move(sink);
    return previous;
}

void Diagnose(std::string_view line)
{
    std::lock_guard lock(g_mutex);
    if (Sink())
        Sink()(line);
}

}  // namespace tarvo::hid
