// SPDX-License-Identifier: GPL-3.0-or-later
// tarvonctl as a whole process, against in-process virtual converters on real
// sockets. Two ratios, each figure and its baseline alternating sample by sample:
//   load onto 16 converters with --all  /  load onto one          (target <= 1.5)
//   the same, each converter answering as on a full-speed USB bus (at the next
//   1 ms frame, plus 250 us of processing)                         (target <= 1.2)
//   tarvonctl get                        /  bench/tarvo_min_get_client  (target <= 1.3)
// Usage: tarvo_cli_bench [SAMPLES] (default 21; every figure is the median).
#include "bench/bench_support.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using tarvo::bench::Clock;

// Runs `argv` with TARVO_VIRTUAL_DEVICES=`devices`, output discarded; the wall time in seconds.
double TimeRun(const std::vector<std::string>& argv, const std::string& devices)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("TARVO_VIRTUAL_DEVICES=", 0) != 0)
            env.emplace_back(*e);
    }
    env.push_back("TARVO_VIRTUAL_DEVICES=" + devices);
    std::vector<char*> args, envp;
    std::vector<std::string> a = argv;
    for (auto& s : a)
        args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = tarvo::bench::Seconds(Clock::now() - start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
    return seconds;
}

void Report(const char* figure, const std::vector<double>& values, const char* baseline,
            const std::vector<double>& base, double target)
{
    const double f = tarvo::bench::Median(values), b = tarvo::bench::Median(base);
    std::printf("%-38s %8.2f ms   %-30s %8.2f ms   ratio %.2f (target <= %.1f: %s)\n", figure, f * 1e3, baseline,
                b * 1e3, f / b, target, f / b <= target ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::atoi(argv[1]) : 21;
    // Sixteen for --all and one more, apart, for the single load: each run
    // finds every converter it loads holding the other preset.
    tarvo::bench::Converters converters(17);
    std::string all;
    for (std::size_t i = 0; i < 16; ++i)
        all += (all.empty() ? "" : ":") + converters.paths[i];
    const std::string one = converters.paths[16];

    // Two presets, so that every load writes (the converters start holding HDMI).
    const std::string presets[2] = {converters.dir.File("a.json"), converters.dir.File("b.json")};
    for (int i = 0; i < 2; ++i) {
        FILE* f = std::fopen(presets[i].c_str(), "w");
        std::fprintf(f, "{\"Video Input Source\": \"%s\"}\n", i == 0 ? "DVI-D" : "HDMI");
        std::fclose(f);
    }

    const auto busLatency = [&](std::optional<std::chrono::microseconds> processing) {
        for (auto& converter : converters.converters)
            converter->SetLatency(processing);
    };
    std::vector<double> loadAll, loadOne, busAll, busOne, get, client;
    for (int i = 0; i < samples; ++i) {
        // Each converter holds the other preset when a load comes: the plain
        // loads take the first, the loads on the bus the second.
        loadOne.push_back(TimeRun({TARVONCTL, "load", presets[0]}, one));
        loadAll.push_back(TimeRun({TARVONCTL, "--all", "load", presets[0]}, all));
        busLatency(std::chrono::microseconds(250));
        busOne.push_back(TimeRun({TARVONCTL, "load", presets[1]}, one));
        busAll.push_back(TimeRun({TARVONCTL, "--all", "load", presets[1]}, all));
        busLatency(std::nullopt);
        get.push_back(TimeRun({TARVONCTL, "get"}, one));
        client.push_back(TimeRun({MIN_CLIENT}, one));
    }
    Report("load, 16 converters (--all)", loadAll, "load, one converter", loadOne, 1.5);
    Report("the same on a 1 ms USB bus", busAll, "load, one converter, same bus", busOne, 1.2);
    Report("tarvonctl get (whole process)", get, "minimal client, same requests", client, 1.3);
    return 0;
}
