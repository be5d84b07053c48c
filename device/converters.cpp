// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/converters.h"

#include "device/device.h"
#include "device/device_manager.h"
#include "device/cause.h"
#include "device/set_flow.h"
#include "base/text.h"
#include "settings/settings.h"

#include <algorithm>
#include <system_error>

namespace tarvo::device {

namespace {

using tarvo::text::WideToUtf8;

// How long an open waits for another program to let go of the converter.
constexpr std::chrono::milliseconds kReadLockWait{200};
constexpr std::chrono::milliseconds kWriteLockWait{2000};

// A name for the tree from a peer's string: letters, digits, '-' and '_' only, bounded.
std::string Sanitize(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= 48)
            break;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        out += ok ? c : '_';
    }
    return out;
}

// A peer's string for the log, escaped and bounded.
std::string Printable(const std::string& text)
{
    return tarvo::text::Printable(std::string_view(text).substr(0, 128));
}

std::string Because(const CDevice& device)
{
    const std::string cause = tarvo::device::CauseText(device.LastFailure());
    return cause.empty() ? std::string() : " (" + Printable(cause) + ")";
}

}  // namespace

Converters::Converters(MakeManager makeManager, Post post, Log log, std::chrono::milliseconds interval)
    : m_makeManager(std::move(makeManager)), m_post(std::move(post)), m_log(std::move(log)), m_interval(interval),
      m_watch([this](const std::string& path) { Released(path); }, m_log)
{
}

Converters::~Converters()
{
    Stop();
}

void Converters::Start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_started)
        return;
    m_started = true;
    m_watch.Start();
    m_scanner = std::thread([this] { ScanLoop(); });
}

void Converters::Stop()
{
    m_watch.Stop();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
        for (auto& e : m_entries)
            e->wake.notify_all();
    }
    m_scanWake.notify_all();
    if (m_scanner.joinable())
        m_scanner.join();
    for (auto& e : m_entries) {
        if (e->thread.joinable())
            e->thread.join();
    }
}

void Converters::SetPolling(bool on)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_polling == on)
            return;
        m_polling = on;
        m_watchedReadDue = {};
    }
    if (on)
        m_scanWake.notify_all();  // a new subscriber sees fresh values at once
}

void Converters::SetScanning(bool on)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_scanning = on;
    }
    m_scanWake.notify_all();
}

void Converters::ScanLoop()
{
    Scan();
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stopping) {
        // Asleep until polling or scanning is wanted; then one scan per interval.
        m_scanWake.wait(guard, [this] { return m_stopping || m_polling || m_scanning; });
        if (m_stopping)
            break;
        // At a steady rate: a change is seen within one interval, however long a scan takes.
        const auto next = std::chrono::steady_clock::now() + m_interval;
        guard.unlock();
        Scan();
        guard.lock();
        m_scanWake.wait_until(guard, next, [this] { return m_stopping; });
    }
}

Converters::Entry* Converters::Match(const std::string& serial, const std::string& port, const std::string& path,
                                     bool sharedSerial)
{
    // Where it already is: the same converter, while it stays plugged in.
    for (auto& e : m_entries) {
        if (e->online && e->path == path && e->serial == serial)
            return e.get();
    }
    // Back after an unplug. A serial number that two converters share says
    // nothing about which one this is: then only the port (or the node) does,
    // so that a node never takes over the other converter.
    bool shared = sharedSerial;
    if (!serial.empty()) {
        int holders = 0;
        for (auto& e : m_entries)
            holders += e->serial == serial;
        shared = shared || holders > 1;
    }
    for (auto& e : m_entries) {
        if (e->online || e->serial != serial)
            continue;
        if (!port.empty() ? e->port == port : e->path == path)
            return e.get();
        if (!serial.empty() && !shared)
            return e.get();  // the converter moved to another port
    }
    return nullptr;
}

std::string Converters::Identifier(const Entry& entry, bool sharedSerial) const
{
    // A name that begins with a letter or '_' (as Ember+ identifiers must), unique among the converters.
    std::string identifier = !entry.serial.empty() ? Sanitize(entry.serial)
                             : !entry.port.empty() ? "port-" + Sanitize(entry.port)
                                                   : "converter-" + std::to_string(entry.id + 1);
    if (sharedSerial && !entry.serial.empty() && !entry.port.empty())
        identifier += "-port-" + Sanitize(entry.port);
    if (identifier.empty() || !((identifier[0] >= 'a' && identifier[0] <= 'z') ||
                                (identifier[0] >= 'A' && identifier[0] <= 'Z') || identifier[0] == '_'))
        identifier.insert(0, 1, '_');
    auto owner = m_identifiers.find(identifier);
    if (owner != m_identifiers.end() && owner->second != entry.id)
        identifier.append("-").append(std::to_string(entry.id + 1));
    return identifier;
}

void Converters::Scan()
{
    // Enumeration does not open a converter; only the jobs do.
    std::unique_ptr<CDeviceManager> manager = m_makeManager();
    manager->Enumerate();
    struct Found {
        std::string serial, port, path;
        std::shared_ptr<CDevice> device;
    };
    std::vector<Found> found;
    std::map<std::string, int> serials;
    for (int i = 0; i < manager->GetCount(); ++i) {
        auto device = manager->GetDevice(i);
        const std::string serial = WideToUtf8(device->GetSerialNumber());
        found.push_back(Found{serial, device->GetInfo().port, device->GetInfo().path, device});
        if (!serial.empty())
            ++serials[serial];
    }

    std::vector<ConverterEvent> events;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return;
        const auto now = std::chrono::steady_clock::now();
        const bool watchedRead = m_polling && now >= m_watchedReadDue;
        if (watchedRead)  // half an interval early: the scans' own steps vary
            m_watchedReadDue = now + std::max(m_interval, kWatchedReadInterval) - m_interval / 2;
        for (auto& e : m_entries) {
            const bool present = std::any_of(found.begin(), found.end(), [&](const Found& f) {
                return f.path == e->path && f.serial == e->serial;
            });
            if (e->online && !present) {
                e->online = false;
                e->device.reset();
                events.push_back(ConverterEvent{ConverterEvent::Kind::Offline, e->id, {}, {}, {}, false, {}, 0});
            }
        }
        for (Found& f : found) {
            const bool shared = !f.serial.empty() && serials[f.serial] > 1;
            Entry* entry = Match(f.serial, f.port, f.path, shared);
            if (!entry) {
                if (m_entries.size() >= kMaxConverters) {
                    m_log("more than " + std::to_string(kMaxConverters) + " converters; the one at " +
                          Printable(f.path) + " is left out");
                    continue;
                }
                auto fresh = std::make_unique<Entry>();
                fresh->id = static_cast<int>(m_entries.size());
                fresh->serial = f.serial;
                fresh->port = f.port;
                try {
                    fresh->thread = std::thread([this, raw = fresh.get()] { Work(*raw); });
                } catch (const std::system_error& e) {
                    // Out of threads (a unit's task limit): left out, and tried again at the next scan.
                    m_log("cannot serve the converter at " + Printable(f.path) + ": " + e.what());
                    continue;
                }
                entry = fresh.get();
                m_entries.push_back(std::move(fresh));
            }
            // A converter keeps its device object while it stays: a new one per
            // scan would cost a transport each time.
            const bool back = !entry->online;
            if (back) {
                entry->device = f.device;
                entry->device->SetUseObserver([this, path = f.path](OwnUse use) { m_watch.Own(path, use); });
                entry->path = f.path;
                entry->port = f.port;
                entry->online = true;
                const std::string identifier = Identifier(*entry, shared);
                m_identifiers[identifier] = entry->id;
                std::string description =
                    "Tarvo N3 A, serial " + (f.serial.empty() ? "none" : Printable(f.serial));
                if (!f.port.empty())
                    description += ", port " + Printable(f.port);
                events.push_back(ConverterEvent{ConverterEvent::Kind::Online, entry->id, identifier, description,
                                                {}, true, {}, 0});
            }
            if (back || watchedRead || (m_polling && !m_watch.Watching(entry->path)))
                Queue(*entry, Job{Job::Kind::Read});
        }
        std::vector<std::string> watched;
        for (auto& e : m_entries) {
            if (e->online)
                watched.push_back(e->path);
        }
        m_watch.Watch(watched);
    }
    events.push_back(ConverterEvent{ConverterEvent::Kind::Scanned, -1, {}, {}, {}, true, {}, 0});
    for (auto& ev : events)
        m_post(std::move(ev));
}

bool Converters::Queue(Entry& entry, Job job)
{
    if (job.kind == Job::Kind::Read) {
        if (entry.readQueued)
            return true;  // one pending read serves every request for one
        entry.readQueued = true;
    } else if (entry.jobs.size() >= kMaxJobs) {
        return false;
    }
    entry.jobs.push_back(job);
    entry.wake.notify_all();
    return true;
}

bool Converters::QueueFor(int id, Job job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (id < 0 || static_cast<std::size_t>(id) >= m_entries.size())
        return false;
    return Queue(*m_entries[static_cast<std::size_t>(id)], job);
}

void Converters::Released(const std::string& path)
{
    // Only while someone follows the converters, as the polls; a coming
    // follower's first scan reads them anyway.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_polling)
        return;
    for (auto& e : m_entries) {
        if (e->online && e->path == path)
            Queue(*e, Job{Job::Kind::Read});
    }
}

bool Converters::Write(int id, std::size_t setting, int row, uint64_t ticket, uint64_t owner)
{
    Job job{Job::Kind::Write};
    job.setting = setting;
    job.row = row;
    job.ticket = ticket;
    job.owner = owner;
    return QueueFor(id, job);
}

bool Converters::Identify(int id, std::chrono::milliseconds duration, uint64_t ticket, uint64_t owner)
{
    Job job{Job::Kind::Identify};
    job.duration = duration;
    job.ticket = ticket;
    job.owner = owner;
    return QueueFor(id, job);
}

void Converters::Forget(uint64_t owner)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& e : m_entries) {
        std::erase_if(e->jobs, [owner](const Job& j) { return j.kind != Job::Kind::Read && j.owner == owner; });
    }
}

void Converters::Work(Entry& entry)
{
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<CDevice> held;  // open while an identify blinks
    Clock::time_point blinkUntil{};
    const auto release = [&] {
        if (held)
            held->Close();
        held.reset();
    };
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        const auto ready = [&] { return m_stopping || !entry.jobs.empty(); };
        if (held)
            entry.wake.wait_until(guard, blinkUntil, ready);
        else
            entry.wake.wait(guard, ready);
        if (m_stopping)
            break;
        const std::shared_ptr<CDevice> device = entry.online ? entry.device : nullptr;
        if (entry.jobs.empty()) {
            guard.unlock();
            release();  // the blink is over
            guard.lock();
            continue;
        }
        const Job job = entry.jobs.front();
        entry.jobs.pop_front();
        if (job.kind == Job::Kind::Read)
            entry.readQueued = false;
        const int id = entry.id;
        guard.unlock();
        if (held && held != device)
            release();  // unplugged since
        if (job.kind != Job::Kind::Identify) {
            RunJob(job, id, device, held != nullptr);
        } else if (held) {
            // Already blinking: not lengthened, so that identifies in a row never
            // keep the converter from other programs for long.
            m_post(ConverterEvent{ConverterEvent::Kind::Identified, id, {}, {}, {}, true, {}, job.ticket});
        } else {
            RunJob(job, id, device, false);
            if (device && device->IsOpen()) {
                held = device;
                blinkUntil = Clock::now() + job.duration;
            }
        }
        if (held && held->WentAway())
            release();
        guard.lock();
    }
    guard.unlock();
    release();
}

Reading Converters::ReadOpen(CDevice& device)
{
    Reading r;
    uint32_t v = 0;
    if (device.ReadFirmwareVersion(v))
        r.firmware = v;
    if (device.VER(v))
        r.ucom = v;
    uint8_t usb = 0;
    if (device.IICRe(usb))
        r.usb = usb;
    if (device.ReadSettings(v))
        r.word = v;
    return r;
}

void Converters::RunJob(const Job& job, int id, const std::shared_ptr<CDevice>& device, bool open)
{
    ConverterEvent ev{ConverterEvent::Kind::Read, id, {}, {}, {}, false, {}, job.ticket};
    if (job.kind == Job::Kind::Write)
        ev.kind = ConverterEvent::Kind::Written;
    else if (job.kind == Job::Kind::Identify)
        ev.kind = ConverterEvent::Kind::Identified;

    if (!device) {
        ev.reason = "the converter is offline";
        m_post(std::move(ev));
        return;
    }
    const std::string name = Printable(device->GetInfo().path);
    // Another program may hold it: the last values stay, and the next poll tries
    // again, so a poll hardly waits; a consumer's set or identify waits a while.
    device->SetLockWait(job.kind == Job::Kind::Read ? kReadLockWait : kWriteLockWait);
    if (!open && device->Open() < 0) {
        if (device->InUse())
            ev.reason = "the converter at " + name + " is in use by another program" +
                        (device->InUseBy().empty() ? "" : " (" + Printable(device->InUseBy()) + ")") +
                        "; keeping its last values";
        else
            ev.reason = "cannot open the converter at " + name + Because(*device) + "; keeping its last values";
        if (job.kind == Job::Kind::Read)
            m_log(ev.reason);
        m_post(std::move(ev));
        return;
    }

    switch (job.kind) {
    case Job::Kind::Read:
        ev.reading = ReadOpen(*device);
        ev.ok = ev.reading.usb && ev.reading.firmware && ev.reading.ucom;
        break;
    case Job::Kind::Identify:
        // Open, its LED blinks; the caller keeps it open for the blink.
        ev.ok = !device->WentAway();
        if (!ev.ok)
            ev.reason = "the converter went away";
        m_post(std::move(ev));
        return;
    case Job::Kind::Write: {
        // The set flow every front end shares: USB control checked at write time,
        // the word read, merged, written under write protect and read back.
        const auto o = tarvo::device::ApplySettings(*device, {{job.setting, job.row}});
        ev.ok = tarvo::device::HoldsWanted(o.kind);
        const std::string message = Printable(tarvo::device::OutcomeMessage(o));
        if (!ev.ok)
            ev.reason = message;
        else if (o.kind == tarvo::device::SetKind::Unconfirmed || o.kind == tarvo::device::SetKind::ProtectNotRestored ||
                 o.protectSetAgain)
            m_log("set on " + name + ": " + message);
        ev.reading = ReadOpen(*device);
        break;
    }
    }
    if (device->WentAway() && ev.reason.empty() && !ev.ok)
        ev.reason = "the converter went away";
    if (!open)
        device->Close();
    m_post(std::move(ev));
}

}  // namespace tarvo::device
