// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/bench_support.h"

#include <algorithm>
#include <stdexcept>

namespace tarvo::bench {

Converters::Converters(int count, sim::Identity identity)
{
    for (int i = 0; i < count; ++i) {
        sim::Identity id = identity;
        id.serial = "VC" + std::to_string(1000 + i);
        auto converter = std::make_unique<sim::VirtualConverter>(id);
        converter->SetLogSink({});
        const std::string path = dir.File("vc" + std::to_string(i) + ".sock");
        std::string error;
        if (!converter->Listen(path, &error))
            throw std::runtime_error("cannot serve a virtual converter: " + error);
        converters.push_back(std::move(converter));
        paths.push_back(path);
    }
    transport = std::make_shared<hid::VirtualTransport>(paths);
    infos = transport->Enumerate();
    if (infos.size() != static_cast<std::size_t>(count))
        throw std::runtime_error("virtual converters not found");
}

std::shared_ptr<CDevice> Converters::MakeDevice(int index) const
{
    return std::make_shared<CDevice>(transport, infos.at(static_cast<std::size_t>(index)));
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    if (values.size() % 2 != 0)
        return *mid;
    const double upper = *mid;
    const double lower = *std::max_element(values.begin(), mid);
    return (lower + upper) / 2;
}

double Mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

void ReportMedianUs(benchmark::State& state, const std::string& name, const std::vector<double>& samples)
{
    state.counters[name] = benchmark::Counter(Median(samples) * 1e6);
}

}  // namespace tarvo::bench
