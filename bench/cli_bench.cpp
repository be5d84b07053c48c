// SPDX-License-Identifier: GPL-3.0-or-later
// tarvonctl as a whole process, against in-process virtual converters on real
// sockets. Two ratios, each figure and its baseline alternating sample by sample:
//   load onto 16 converters with --all  /  load onto one          (target <= 1.5)
//   the same, each converter answering as on a full-speed USB bus (at the next
//   1 ms frame, plus 250 us of processing)                         (target <= 1.2)
//   tarvonctl get                        /  bench/tarvo_min_get_client  (target <= 1.3)
// Beside each wall time, where the processor time went: the tool's own (user and
// system, from wait4) and the converters' (this process's, which serves them).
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using tarvo::bench::Clock;

double CpuSeconds(const rusage& r)
{
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

struct Run {
    double wall = 0;       // seconds from start to exit
    double toolCpu = 0;    // the tarvonctl process's user + system time
    double serveCpu = 0;   // the converters' (this process's) in the same span
};

struct Samples {
    std::vector<double> wall, toolCpu, serveCpu;
    void Add(const Run& r)
    {
        wall.push_back(r.wall);
        toolCpu.push_back(r.toolCpu);
        serveCpu.push_back(r.serveCpu);
    }
};

// Runs `argv` with TARVO_VIRTUAL_DEVICES=`devices`, output discarded.
Run TimeRun(const std::vector<std::string>& argv, const std::string& devices)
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
    rusage selfBefore{};
    getrusage(RUSAGE_SELF, &selfBefore);
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    rusage child{};
    wait4(pid, &status, 0, &child);
    Run run;
    run.wall = tarvo::bench::Seconds(Clock::now() - start);
    rusage selfAfter{};
    getrusage(RUSAGE_SELF, &selfAfter);
    run.toolCpu = CpuSeconds(child);
    run.serveCpu = CpuSeconds(selfAfter) - CpuSeconds(selfBefore);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
    return run;
}

void Report(const char* figure, const Samples& values, const char* baseline, const Samples& base, double target)
{
    using tarvo::bench::Median;
    const double f = Median(values.wall), b = Median(base.wall);
    std::printf("%-38s %8.2f ms   %-30s %8.2f ms   ratio %.2f (target <= %.1f: %s)\n", figure, f * 1e3, baseline,
                b * 1e3, f / b, target, f / b <= target ? "met" : "missed");
    std::printf("  processor: tool %.2f ms, converters %.2f ms   |   baseline: tool %.2f ms, converters %.2f ms\n",
                Median(values.toolCpu) * 1e3, Median(values.serveCpu) * 1e3, Median(base.toolCpu) * 1e3,
                Median(base.serveCpu) * 1e3);
}

void Breakdown(const char* figure, const Samples& values, const Samples& base)
{
    using tarvo::bench::Median;
    std::printf("%-38s %8.2f ms   (one: %.2f ms)   processor: tool %.2f ms (one: %.2f ms), converters %.2f ms\n",
                figure, Median(values.wall) * 1e3, Median(base.wall) * 1e3, Median(values.toolCpu) * 1e3,
                Median(base.toolCpu) * 1e3, Median(values.serveCpu) * 1e3);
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
    Samples loadAll, loadOne, busAll, busOne, get, client, listAll, listOne, getAll, getOne;
    for (int i = 0; i < samples; ++i) {
        // Each converter holds the other preset when a load comes: the plain
        // loads take the first, the loads on the bus the second.
        loadOne.Add(TimeRun({TARVONCTL, "load", presets[0]}, one));
        loadAll.Add(TimeRun({TARVONCTL, "--all", "load", presets[0]}, all));
        busLatency(std::chrono::microseconds(250));
        busOne.Add(TimeRun({TARVONCTL, "load", presets[1]}, one));
        busAll.Add(TimeRun({TARVONCTL, "--all", "load", presets[1]}, all));
        // The rack figure's parts: start-up and enumeration (list), then the
        // converters opened and read (get), on the same bus.
        listOne.Add(TimeRun({TARVONCTL, "list"}, one));
        listAll.Add(TimeRun({TARVONCTL, "list"}, all));
        getOne.Add(TimeRun({TARVONCTL, "get"}, one));
        getAll.Add(TimeRun({TARVONCTL, "--all", "get"}, all));
        busLatency(std::nullopt);
        get.Add(TimeRun({TARVONCTL, "get"}, one));
        client.Add(TimeRun({MIN_CLIENT}, one));
    }
    Report("load, 16 converters (--all)", loadAll, "load, one converter", loadOne, 1.5);
    Report("the same on a 1 ms USB bus", busAll, "load, one converter, same bus", busOne, 1.2);
    Report("tarvonctl get (whole process)", get, "minimal client, same requests", client, 1.3);
    std::printf("On the bus, by step (16 converters, and one):\n");
    Breakdown("  list (start-up, enumeration)", listAll, listOne);
    Breakdown("  --all get (+ open, read, close)", getAll, getOne);
    Breakdown("  --all load (+ the verified write)", busAll, busOne);
    return 0;
}
