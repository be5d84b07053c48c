// SPDX-License-Identifier: GPL-3.0-or-later
// Virtual converters on real sockets for the benchmarks, and the statistics they report.
#pragma once

#include "device/device.h"
#include "hid/virtual/virtual_transport.h"
#include "sim/virtual_converter.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::bench {

using Clock = std::chrono::steady_clock;

// Virtual converters listening in a private directory, and a transport over them.
struct Converters {
    explicit Converters(int count, sim::Identity identity = {});
    std::shared_ptr<CDevice> MakeDevice(int index = 0) const;

    testing::TempDir dir{"tarvo-bench"};
    std::vector<std::unique_ptr<sim::VirtualConverter>> converters;
    std::vector<std::string> paths;
    std::shared_ptr<hid::VirtualTransport> transport;
    std::vector<hid::DeviceInfo> infos;
};

double Seconds(Clock::duration d);
double Median(std::vector<double> values);
double Mean(const std::vector<double>& values);

// Sets counter `name` to the median of `samples` (seconds), shown in microseconds.
void ReportMedianUs(benchmark::State& state, const std::string& name, const std::vector<double>& samples);

}  // namespace tarvo::bench
