// SPDX-License-Identifier: GPL-3.0-or-later
// Compose and decode over every combination of the eleven lists' rows.
#include "settings/settings.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using tarvo::settings::Indices;
using tarvo::settings::kSettingCount;
using tarvo::settings::kSettings;

// The next combination, last list fastest; false after the last one.
bool Next(Indices& indices)
{
    for (std::size_t i = kSettingCount; i-- > 0;) {
        if (++indices[i] < kSettings[i].count)
            return true;
        indices[i] = 0;
    }
    return false;
}

// Each combination is composed into a word and the word decoded again; a
// combination that does not come back is counted (it should never happen).
void BM_DecodeComposeSweep(benchmark::State& state)
{
    int64_t combinations = 0;
    int64_t mismatches = 0;
    for (auto _ : state) {
        combinations = 0;
        mismatches = 0;
        Indices indices{};
        do {
            const uint32_t word = tarvo::settings::Compose(indices);
            const Indices back = tarvo::settings::Decode(word);
            benchmark::DoNotOptimize(word);
            if (back != indices)
                ++mismatches;
            ++combinations;
        } while (Next(indices));
    }
    state.counters["combinations"] = static_cast<double>(combinations);
    state.counters["mismatches"] = static_cast<double>(mismatches);
}
BENCHMARK(BM_DecodeComposeSweep)->Unit(benchmark::kMillisecond);

}  // namespace
