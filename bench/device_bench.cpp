// SPDX-License-Identifier: GPL-3.0-or-later
// The device link against the raw transport: every figure is taken beside its
// baseline in the same run, sample by sample, and reported as medians (µs).
#include "bench/bench_support.h"

#include "device/device_manager.h"
#include "device/protocol.h"

#include <stdexcept>

namespace p = tarvo::protocol;
using tarvo::bench::Clock;
using tarvo::bench::Converters;
using tarvo::bench::Median;
using tarvo::bench::ReportMedianUs;
using tarvo::bench::Seconds;

namespace {

// Requests kept by a converter are cleared this often, so they do not pile up.
constexpr int kClearFramesEvery = 4096;
// The raw baseline talks to a converter of its own: a converter hands every
// report to every connection, as hidraw does, so a raw link on the device's
// converter would read the device's answers and the device the link's.
constexpr int kRawConverter = 1;

// A raw request on an open connection: the IICR of the settings word, or
// another command's frame with its fields as the device link would fill them.
class RawLink {
public:
    RawLink(tarvo::hid::Transport& transport, const tarvo::hid::DeviceInfo& info)
        : m_out(info.outputReportLength), m_in(info.inputReportLength)
    {
        auto result = transport.Open(info.path);
        if (!result.connection)
            throw std::runtime_error(result.error);
        m_connection = std::move(result.connection);
    }

    // Writes one request and reads its answer on this thread; false on any failure.
    bool RoundTrip(uint8_t command)
    {
        std::fill(m_out.begin(), m_out.end(), uint8_t{0});
        const uint8_t seqno = m_seqno++;
        const auto code = static_cast<p::Command>(command);
        switch (command) {
        case p::kCmdI2cRead:
            p::EncodeI2cRequest(m_out, code, seqno, p::IicrRequest(p::kSettingsDevice, p::kSettingsRegister));
            break;
        case p::kCmdI2cWrite:
            // Write protect stays set on the converter, so the word is left alone.
            p::EncodeI2cRequest(m_out, code, seqno, p::IicwRequest(0));
            break;
        case p::kCmdGpioRead:
        case p::kCmdGpioWrite:
            p::EncodeGpioRequest(m_out, code, seqno, {0, 1});  // write protect kept set
            break;
        case p::kCmdSpiRead:
        case p::kCmdSpiWrite: {
            p::SpiRequest request;
            request.value = 0x61;
            p::EncodeSpiRequest(m_out, code, seqno, request);
            break;
        }
        default:
            p::EncodeHeader(m_out, {command, seqno});
            break;
        }
        if (!m_connection->Write(m_out))
            return false;
        const tarvo::hid::ReadResult result = m_connection->Read(m_in);
        if (result.status != tarvo::hid::ReadStatus::Ok)
            return false;
        const p::Header header = p::DecodeHeader(m_in);
        return header.command == command && header.seqno == seqno;
    }

private:
    std::unique_ptr<tarvo::hid::Connection> m_connection;
    std::vector<uint8_t> m_out;
    std::vector<uint8_t> m_in;
    uint8_t m_seqno = 0;
};

template <typename F>
double Time(F&& f)
{
    const auto start = Clock::now();
    f();
    return Seconds(Clock::now() - start);
}

// One IICR through CDevice (write, reader thread, event, seqno check) against the
// same request written and answered on one thread over the same kind of connection.
// The two alternate, so load changes touch both alike.
void BM_Transaction(benchmark::State& state)
{
    Converters vc(2);
    RawLink raw(*vc.transport, vc.infos[kRawConverter]);
    const auto device = vc.MakeDevice();
    if (device->Open() != S_OK) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<double> rawTimes;
    std::vector<double> deviceTimes;
    std::vector<double> ratios;
    int n = 0;
    for (auto _ : state) {
        bool ok = true;
        uint32_t value = 0;
        auto viaRaw = [&] { ok = raw.RoundTrip(p::kCmdI2cRead) && ok; };
        auto viaDevice = [&] { ok = device->IICR(p::kSettingsDevice, p::kSettingsRegister, value) && ok; };
        double r = 0;
        double d = 0;
        if (n % 2 == 0) {
            r = Time(viaRaw);
            d = Time(viaDevice);
        } else {
            d = Time(viaDevice);
            r = Time(viaRaw);
        }
        state.SetIterationTime(d);
        rawTimes.push_back(r);
        deviceTimes.push_back(d);
        ratios.push_back(d / r);
        if (!ok) {
            state.SkipWithError("a transaction failed");
            break;
        }
        if (++n % kClearFramesEvery == 0) {
            for (auto& converter : vc.converters)
                converter->ClearFrames();
        }
    }
    ReportMedianUs(state, "raw_us", rawTimes);
    ReportMedianUs(state, "device_us", deviceTimes);
    const double overhead = Median(deviceTimes) - Median(rawTimes);
    state.counters["overhead_us"] = overhead * 1e6;
    state.counters["ratio"] = Median(deviceTimes) / Median(rawTimes);
    state.counters["ratio_pairs"] = Median(ratios);  // median of the per-pair ratios
    // The means show the tails (a thread that waited for a processor) that medians hide.
    state.counters["raw_mean_us"] = tarvo::bench::Mean(rawTimes) * 1e6;
    state.counters["device_mean_us"] = tarvo::bench::Mean(deviceTimes) * 1e6;
    device->Close();
}
BENCHMARK(BM_Transaction)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// Close without identify-LED transactions: a converter of another product id,
// for which the LED is neither started by Open nor stopped by Close.
void BM_CloseWithoutLed(benchmark::State& state)
{
    tarvo::sim::Identity identity;
    identity.productId = 0xA018;
    Converters vc(1, identity);
    const auto device = vc.MakeDevice();
    std::vector<double> times;
    for (auto _ : state) {
        if (device->Open() != S_OK) {
            state.SkipWithError("open failed");
            break;
        }
        const double t = Time([&] { device->Close(); });
        state.SetIterationTime(t);
        times.push_back(t);
    }
    ReportMedianUs(state, "close_us", times);
}
BENCHMARK(BM_CloseWithoutLed)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// Close of the supported model, with the LED transactions it makes measured in the
// same iteration (a BlinkLED(false) of the lit LED, which Close repeats) and taken off.
void BM_CloseBeyondLed(benchmark::State& state)
{
    Converters vc(1);
    const auto device = vc.MakeDevice();
    std::vector<double> closeTimes;
    std::vector<double> ledTimes;
    std::vector<double> beyond;
    int n = 0;
    for (auto _ : state) {
        if (device->Open() != S_OK) {
            state.SkipWithError("open failed");
            break;
        }
        const double led = Time([&] { device->BlinkLED(false); });
        device->BlinkLED(true);  // lit again, so Close has the same SPIR and SPIW to make
        const double close = Time([&] { device->Close(); });
        state.SetIterationTime(close);
        closeTimes.push_back(close);
        ledTimes.push_back(led);
        beyond.push_back(close - led);
        if (++n % kClearFramesEvery == 0) {
            for (auto& converter : vc.converters)
                converter->ClearFrames();
        }
    }
    ReportMedianUs(state, "close_us", closeTimes);
    ReportMedianUs(state, "led_stop_us", ledTimes);
    ReportMedianUs(state, "beyond_led_us", beyond);
}
BENCHMARK(BM_CloseBeyondLed)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// Open (handles, reader, LED start), then the first read (USB-control query and
// settings word), against a raw connection opened and driven through the same
// four requests (SPIR, SPIW, IICRe, IICR).
void BM_OpenAndFirstRead(benchmark::State& state)
{
    Converters vc(2);
    const auto device = vc.MakeDevice();
    std::vector<double> rawTimes;
    std::vector<double> deviceTimes;
    int n = 0;
    for (auto _ : state) {
        bool ok = true;
        const double r = Time([&] {
            RawLink raw(*vc.transport, vc.infos[kRawConverter]);
            for (uint8_t command : {p::kCmdSpiRead, p::kCmdSpiWrite, p::kCmdI2cRead, p::kCmdI2cRead})
                ok = raw.RoundTrip(command) && ok;
        });
        bool enabled = false;
        uint32_t word = 0;
        const double d = Time([&] {
            ok = device->Open() == S_OK && ok;
            ok = device->GetUsbCtrlMode(enabled) && device->ReadSettings(word) && ok;
        });
        // The LED is left lit by Open; putting it out is Close's, which is not timed here.
        device->Close();
        state.SetIterationTime(d);
        rawTimes.push_back(r);
        deviceTimes.push_back(d);
        if (!ok || !enabled) {
            state.SkipWithError("open or read failed");
            break;
        }
        if (++n % kClearFramesEvery == 0) {
            for (auto& converter : vc.converters)
                converter->ClearFrames();
        }
    }
    ReportMedianUs(state, "raw_us", rawTimes);
    ReportMedianUs(state, "device_us", deviceTimes);
    state.counters["ratio"] = Median(deviceTimes) / Median(rawTimes);
}
BENCHMARK(BM_OpenAndFirstRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// WriteSettings (GPIOR, GPIOW, IICW, GPIOR, GPIOW) against the same five raw round trips.
void BM_WriteSettings(benchmark::State& state)
{
    Converters vc(2);
    RawLink raw(*vc.transport, vc.infos[kRawConverter]);
    const auto device = vc.MakeDevice();
    if (device->Open() != S_OK) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<double> rawTimes;
    std::vector<double> deviceTimes;
    int n = 0;
    for (auto _ : state) {
        bool ok = true;
        const double r = Time([&] {
            for (uint8_t command : {p::kCmdGpioRead, p::kCmdGpioWrite, p::kCmdI2cWrite, p::kCmdGpioRead, p::kCmdGpioWrite})
                ok = raw.RoundTrip(command) && ok;
        });
        const double d = Time([&] { ok = device->WriteSettings(0x050499A9u + static_cast<uint32_t>(n % 2)) && ok; });
        state.SetIterationTime(d);
        rawTimes.push_back(r);
        deviceTimes.push_back(d);
        if (!ok) {
            state.SkipWithError("a write failed");
            break;
        }
        if (++n % kClearFramesEvery == 0) {
            for (auto& converter : vc.converters)
                converter->ClearFrames();
        }
    }
    ReportMedianUs(state, "raw_us", rawTimes);
    ReportMedianUs(state, "device_us", deviceTimes);
    state.counters["ratio"] = Median(deviceTimes) / Median(rawTimes);
    device->Close();
}
BENCHMARK(BM_WriteSettings)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// CDeviceManager::Enumerate over 16 virtual converters against the transport's own
// Enumerate (connect, info packet, descriptor) over the same sockets.
void BM_Enumerate16(benchmark::State& state)
{
    constexpr int kConverters = 16;
    Converters vc(kConverters);
    CDeviceManager manager({vc.transport});
    std::vector<double> rawTimes;
    std::vector<double> managerTimes;
    for (auto _ : state) {
        std::size_t found = 0;
        const double r = Time([&] { found = vc.transport->Enumerate().size(); });
        const double m = Time([&] { manager.Enumerate(); });
        state.SetIterationTime(m);
        rawTimes.push_back(r);
        managerTimes.push_back(m);
        if (found != kConverters || manager.GetCount() != kConverters) {
            state.SkipWithError("not every converter was found");
            break;
        }
    }
    ReportMedianUs(state, "transport_us", rawTimes);
    ReportMedianUs(state, "manager_us", managerTimes);
    state.counters["ratio"] = Median(managerTimes) / Median(rawTimes);
}
BENCHMARK(BM_Enumerate16)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
