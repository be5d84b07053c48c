// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/run_on_converters.h"

#include "device/cause.h"
#include "device/choose.h"
#include "device/device_manager.h"
#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

namespace tarvo::cli {

using tarvo::device::ConverterLabel;
using tarvo::text::WideToUtf8;

Json DeviceJson(int index, const CDevice& device)
{
    Json d;
    d["index"] = index;
    d["serial"] = WideToUtf8(device.GetSerialNumber());
    d["port"] = device.GetInfo().port.empty() ? Json(nullptr) : Json(device.GetInfo().port);
    d["path"] = device.GetInfo().path;
    return d;
}

std::string LogText(const CDevice& device)
{
    std::string text;
    // The log holds the serial number and path as the device gave them.
    for (const std::wstring& line : device.GetLog())
        text += Printable(WideToUtf8(line)) + "\n";
    return text;
}

// " (the converter did not answer reading the USB-control state within 300 ms)":
// why the last command failed.
Json Target::DeviceJson() const
{
    return cli::DeviceJson(index, *device);
}

std::string Target::Label() const
{
    return ConverterLabel(index, *device);
}

namespace {

// The chosen converters, or the refusal as the exit code it is. Why each -d
// that names no converter was passed over goes to stderr at once, before the
// others' output.
std::vector<int> Choose(const CDeviceManager& m, const CommonOptions& o, Runs runs, bool* missing)
{
    using Status = tarvo::device::Choice::Status;
    tarvo::device::Choice c = tarvo::device::ChooseConverters(m, o.devices, o.all);
    // One file of one converter: there is no other to go on with.
    if (runs == Runs::OnOne && !c.missing.empty())
        throw Error(kExitNotFound, c.missing.front());
    for (const std::string& line : c.missing)
        ErrLine(BoundedLine("tarvonctl: " + line));
    *missing = !c.missing.empty();
    switch (c.status) {
    case Status::Ok: return c.indices;
    case Status::NoneFound:
    case Status::NoMatch: throw Error(kExitNotFound, c.message);
    case Status::Ambiguous:
    case Status::BadForm: break;
    }
    throw Error(kExitUsage, c.message);
}

void TraceToStderr(tarvo::device::TraceDirection direction, std::span<const uint8_t> report)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm tm = LocalTime(t);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] %s", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms), direction == tarvo::device::TraceDirection::Out ? ">" : "<");
    std::string line = stamp;
    for (uint8_t b : report) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        line += hex;
    }
    line += '\n';
    // Reader threads of several converters trace at once: one line at a time.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}





// ------------------------------------------------------------ running on converters




// "3", "0.5": seconds as a user typed them.
std::string FormatSeconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}




void RunOne(Target& t, const Op& op)
{
    try {
        op(t);
    } catch (const Error& e) {
        t.outcome.code = e.code();
        t.outcome.error = e.what();
    } catch (const std::exception& e) {
        t.outcome.code = kExitFailed;
        t.outcome.error = e.what();
    }
    // Whatever failed on the way, an unplug is what the user must hear of.
    if (t.device->WentAway() && t.outcome.code != kExitOk && t.outcome.code != kExitDiffers) {
        t.outcome.code = kExitFailed;
        t.outcome.error = "the converter went away (unplugged)" +
                          (t.outcome.error.empty() ? std::string() : ": " + t.outcome.error);
        t.outcome.doc = nullptr;
    }
    if (t.outcome.code != kExitOk && t.outcome.code != kExitDiffers && t.outcome.code != kExitUnconfirmed)
        t.outcome.doc = nullptr;
}

}  // namespace

Session::Session(Target& t) : m_target(t)
{
    CDevice& device = *t.device;
    if (t.options.trace)
        device.SetTraceSink(TraceToStderr);
    // A stop signal ends a long wait at once.
    device.SetLockWait(std::chrono::milliseconds(std::llround(t.options.waitSeconds * 1000)),
                       [&stop = t.stop] { return stop.WaitFor(std::chrono::steady_clock::duration::zero()); });
    const auto start = std::chrono::steady_clock::now();
    if (device.Open() < 0) {
        // The destructor does not run for a constructor that throws.
        Finish();
        const std::string which = "converter " + std::to_string(t.index) + " (" + Printable(device.GetInfo().path) + ")";
        if (device.InUse()) {
            const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
            const std::string held = which + " is in use by another program" +
                                     (device.InUseBy().empty() ? "" : " (" + Printable(device.InUseBy()) + ")");
            if (t.stop.IsSet())
                throw Error(kExitInterrupted, held + "; interrupted after waiting " +
                                            FormatSeconds(std::round(waited.count() * 10) / 10) + " s");
            throw Error(kExitInUse, held + "; waited " + FormatSeconds(t.options.waitSeconds) +
                                        " s (--wait sets how long)");
        }
        throw Error(kExitFailed, "cannot open " + which + tarvo::device::Because(device.LastFailure()));
    }
}
Session::~Session()
{
    m_target.device->Close();
    Finish();
}
void Session::Finish()
{
    if (m_target.options.trace)
        m_target.device->SetTraceSink({});
    if (m_target.options.log)
        m_target.outcome.err += LogText(*m_target.device);
}

int RunOnConverters(const CommonOptions& o, const Op& op, bool endsOnStop, Runs runs)
{
    if (runs == Runs::OnOne && (o.all || std::find(o.devices.begin(), o.devices.end(), "all") != o.devices.end()))
        throw Error(kExitUsage, "save writes one converter's settings; choose one converter with -d");
    CDeviceManager manager;
    manager.Enumerate();
    bool missing = false;
    const std::vector<int> chosen = Choose(manager, o, runs, &missing);
    if (runs == Runs::OnOne && chosen.size() > 1)
        throw Error(kExitUsage, "save writes one converter's settings; the -d values name " +
                                    std::to_string(chosen.size()) + " converters");
    // Several named: one array, and a single converter stays a single object,
    // whatever the number found.
    const bool many = tarvo::device::NamesSeveral(o.devices, o.all) && runs == Runs::OnEach;

    std::vector<Outcome> outcomes(chosen.size());
    // One converter runs on this thread: no thread to start and hand over to.
    const bool direct = chosen.size() == 1;
    StopFlag stop(direct);
    std::vector<Target> targets;
    // More converters than processors: commands sleep at once instead of spinning.
    const bool crowded = chosen.size() > std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        targets.push_back(Target{o, chosen[i], manager.GetDevice(chosen[i]), outcomes[i], stop});
        if (crowded)
            targets.back().device->SetResponseSpin(std::chrono::microseconds(0));
    }

    bool interrupted = false;
    if (direct) {
        RunOne(targets[0], op);
        interrupted = stop.IsSet();
    } else {
        std::atomic<std::size_t> running{chosen.size()};
        std::vector<std::thread> threads;
        for (Target& t : targets) {
            threads.emplace_back([&t, &op, &running] {
                RunOne(t, op);
                if (--running == 0)
                    WakeStopWait();
            });
        }
        // The signals stay held while converters are open; this thread takes them.
        while (running.load() > 0) {
            if (WaitForStop(std::chrono::seconds(1)) == StopWait::Stopped) {
                interrupted = true;
                stop.Set();
            }
        }
        for (std::thread& th : threads)
            th.join();
    }

    int worst = missing ? kExitNotFound : kExitOk;
    Json all = Json::array();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        const Outcome& r = outcomes[i];
        worst = std::max(worst, r.code);
        std::cerr << r.err;
        if (o.json && many) {
            Json item;
            item["device"] = t.DeviceJson();
            item["exit"] = r.code;
            item["error"] = r.error.empty() ? Json(nullptr) : Json(r.error);
            item["result"] = r.doc;
            all.push_back(item);
        } else if (o.json) {
            if (r.preset) {
                Out(JsonText(r.doc) + "\n");
            } else if (!r.doc.is_null()) {
                PrintJson(r.doc);
            } else if (r.code != kExitOk) {
                Json failed;
                failed["device"] = t.DeviceJson();
                failed["exit"] = r.code;
                failed["error"] = r.error.empty() ? Json(nullptr) : Json(r.error);
                PrintJson(failed);
            }
        } else {
            if (many)
                Out("== " + t.Label() + " ==\n");
            Out(r.out);
        }
        if (!r.error.empty()) {
            // "converter 0 (...) is in use" names its converter already.
            const std::string name = "converter " + std::to_string(t.index);
            const bool named = r.error.compare(0, name.size() + 1, name + " ") == 0;
            std::cerr << BoundedLine("tarvonctl: " + (many && !named ? name + ": " : "") + r.error) << std::endl;
        }
    }
    std::cerr.flush();
    if (o.json && many)
        PrintJson(all);
    // A failure keeps its own code: a wrapper must tell a failed write from an interrupted run.
    if (interrupted && !endsOnStop && worst == kExitOk)
        worst = kExitInterrupted;
    return worst;
}

}  // namespace tarvo::cli
