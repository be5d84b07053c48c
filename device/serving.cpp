// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/serving.h"

#include "device/device.h"
#include "device/device_manager.h"
#include "device/cause.h"
#include "device/converter.h"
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

ConverterEvent Event(ConverterEvent::Kind kind, int id)
{
    ConverterEvent ev;
    ev.kind = kind;
    ev.id = id;
    return ev;
}

}  // namespace

Converters::Converters(MakeManager makeManager, Post post, Log log, std::chrono::milliseconds interval,
                       std::chrono::milliseconds identify)
    : m_makeManager(std::move(makeManager)), m_post(std::move(post)), m_log(std::move(log)), m_interval(interval),
      m_identify(identify), m_watch([this](const std::string& path) { Released(path); }, m_log)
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
                e->blinking = false;  // the LED went with it
                ConverterEvent ev = Event(ConverterEvent::Kind::Offline, e->id);
                ev.reading = e->last;
                events.push_back(std::move(ev));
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
                entry->read = false;  // its USB-control state is read again before a set is taken
                ConverterEvent ev = Event(ConverterEvent::Kind::Online, entry->id);
                ev.identifier = identifier;
                ev.description = description;
                ev.serial = f.serial;
                ev.sharedSerial = shared;
                ev.reading = entry->last;
                ev.ok = true;
                events.push_back(std::move(ev));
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
    events.push_back(Event(ConverterEvent::Kind::Scanned, -1));
    for (auto& ev : events)
        m_post(std::move(ev));
}

void Converters::Queue(Entry& entry, Job job)
{
    if (job.kind == Job::Kind::Read) {
        if (entry.readQueued)
            return;  // one pending read serves every request for one
        entry.readQueued = true;
    }
    entry.jobs.push_back(job);
    entry.wake.notify_all();
}

std::size_t Converters::Waiting(uint64_t owner) const
{
    auto it = m_owed.find(owner);
    return it == m_owed.end() ? 0 : it->second;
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

Admission Converters::Admit(int id, Job job)
{
    const auto refuse = [](WorkKind kind, std::string text) { return Admission{0, kind, std::move(text)}; };
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping || id < 0 || static_cast<std::size_t>(id) >= m_entries.size())
        return refuse(WorkKind::NoSuchConverter, "no such converter");
    Entry& entry = *m_entries[static_cast<std::size_t>(id)];
    if (!entry.online)
        return refuse(WorkKind::Offline, "the converter is not plugged in");
    if (job.kind == Job::Kind::Write) {
        if (job.setting >= tarvo::settings::kSettingCount)
            return refuse(WorkKind::OutOfRange, "no such setting");
        const auto& s = tarvo::settings::kSettings[job.setting];
        if (job.row < 0 || job.row >= s.count)
            return refuse(WorkKind::OutOfRange, "there is no entry " + std::to_string(job.row) + " of " +
                                                    tarvo::text::WideToUtf8(s.label) + " (0 to " +
                                                    std::to_string(s.count - 1) + ")");
        // As the last read found it; the set reads it again before it writes.
        // Not read yet: the set waits behind the first read, and checks itself.
        if (entry.read && (!entry.last.usb || !entry.usbCause.empty())) {
            SetOutcome unknown;
            unknown.kind = SetKind::UsbStateUnreadable;
            unknown.cause = entry.usbCause;
            Queue(entry, Job{Job::Kind::Read});  // so that the next try may find it
            return refuse(WorkKind::UsbUnknown, OutcomeMessage(unknown));
        }
        if (entry.read && !UsbCtrlEnabled(*entry.last.usb)) {
            SetOutcome disabled;
            disabled.kind = SetKind::UsbDisabled;
            return refuse(WorkKind::UsbDisabled, OutcomeMessage(disabled));
        }
    }
    if (Waiting(job.owner) >= kMaxPerOwner)
        return refuse(WorkKind::OwnerBusy,
                      "it already waits for " + std::to_string(kMaxPerOwner) + " sets and identifies");
    const std::size_t queued = static_cast<std::size_t>(
        std::count_if(entry.jobs.begin(), entry.jobs.end(), [](const Job& j) { return j.kind != Job::Kind::Read; }));
    if (queued >= kMaxJobs)
        return refuse(WorkKind::QueueFull, "the converter already has " + std::to_string(kMaxJobs) +
                                               " sets and identifies waiting");
    job.ticket = m_nextTicket++;
    ++m_owed[job.owner];
    Queue(entry, job);
    return Admission{job.ticket, WorkKind::Done, {}};
}

Admission Converters::Set(int id, std::size_t setting, int row, uint64_t owner)
{
    Job job{Job::Kind::Write};
    job.setting = setting;
    job.row = row;
    job.owner = owner;
    return Admit(id, job);
}

Admission Converters::Identify(int id, uint64_t owner)
{
    Job job{Job::Kind::Identify};
    job.owner = owner;
    return Admit(id, job);
}

void Converters::EndIdentify(int id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (id < 0 || static_cast<std::size_t>(id) >= m_entries.size())
        return;
    Entry& entry = *m_entries[static_cast<std::size_t>(id)];
    if (!entry.blinking)
        return;
    // Its worker ends it as when the time is over: woken, its wait reads the new time.
    entry.blinkUntil = std::chrono::steady_clock::now();
    entry.wake.notify_all();
}

void Converters::Forget(uint64_t owner)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& e : m_entries) {
        std::erase_if(e->jobs, [owner](const Job& j) { return j.kind != Job::Kind::Read && j.owner == owner; });
    }
    m_owed.erase(owner);  // a job of its that runs now finds nothing to count down
}

void Converters::Work(Entry& entry)
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        const auto ready = [&] { return m_stopping || !entry.jobs.empty(); };
        if (entry.blinking)
            entry.wake.wait_until(guard, entry.blinkUntil, ready);
        else
            entry.wake.wait(guard, ready);
        if (m_stopping)
            break;
        Job job{Job::Kind::EndBlink};
        if (!entry.jobs.empty()) {
            job = entry.jobs.front();
            entry.jobs.pop_front();
            if (job.kind == Job::Kind::Read)
                entry.readQueued = false;
        } else if (!entry.blinking || std::chrono::steady_clock::now() < entry.blinkUntil) {
            continue;
        }
        const std::shared_ptr<CDevice> device = entry.online ? entry.device : nullptr;
        guard.unlock();
        RunJob(job, entry, device);
        if (job.kind == Job::Kind::EndBlink)
            m_post(Event(ConverterEvent::Kind::Blinking, entry.id));
        guard.lock();
    }
    // Going away with the LED still blinking: nobody would stop it.
    if (entry.blinking && entry.online && entry.device) {
        const std::shared_ptr<CDevice> device = entry.device;
        guard.unlock();
        RunJob(Job{Job::Kind::EndBlink}, entry, device);
    }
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

void Converters::Finish(Entry& entry, ConverterEvent ev, const Reading& got)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (got.firmware)
            entry.last.firmware = got.firmware;
        if (got.ucom)
            entry.last.ucom = got.ucom;
        if (got.usb)
            entry.last.usb = got.usb;
        if (got.word)
            entry.last.word = got.word;
        ev.reading = entry.last;
    }
    m_post(std::move(ev));
}

void Converters::RunJob(const Job& job, Entry& entry, const std::shared_ptr<CDevice>& device)
{
    using Clock = std::chrono::steady_clock;
    const bool counted = job.kind == Job::Kind::Write || job.kind == Job::Kind::Identify;
    ConverterEvent ev = Event(ConverterEvent::Kind::Read, entry.id);
    ev.ticket = job.ticket;
    if (job.kind == Job::Kind::Write)
        ev.kind = ConverterEvent::Kind::Written;
    else if (job.kind == Job::Kind::Identify)
        ev.kind = ConverterEvent::Kind::Identified;
    const auto done = [&](const Reading& got) {
        if (counted) {
            std::lock_guard<std::mutex> guard(m_lock);
            auto owed = m_owed.find(job.owner);
            if (owed != m_owed.end() && --owed->second == 0)
                m_owed.erase(owed);
            else if (owed == m_owed.end())
                return;  // forgotten: nobody waits for its event
        }
        Finish(entry, std::move(ev), got);
    };

    bool blinking = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        blinking = entry.blinking && Clock::now() < entry.blinkUntil;
        if (job.kind == Job::Kind::EndBlink)
            entry.blinking = false;
    }
    if (!device) {
        if (job.kind == Job::Kind::EndBlink)
            return;  // unplugged: the LED went with it
        ev.result = WorkKind::Offline;
        ev.reason = "the converter is not plugged in";
        return done({});
    }
    const std::string name = Printable(device->GetInfo().path);
    // Another program may hold it: the last values stay, and the next poll tries
    // again, so a poll hardly waits; a consumer's set or identify waits a while.
    // Stopping the LED waits no more than a poll: a holder's own close stops it.
    device->SetLockWait(counted ? kWriteLockWait : kReadLockWait);
    if (device->Open() < 0) {
        if (job.kind == Job::Kind::EndBlink)
            return;
        if (device->InUse()) {
            ev.result = WorkKind::InUse;
            ev.reason = "the converter at " + name + " is in use by another program" +
                        (device->InUseBy().empty() ? "" : " (" + Printable(device->InUseBy()) + ")") +
                        "; keeping its last values";
        } else {
            ev.result = WorkKind::OpenFailed;
            ev.reason = "cannot open the converter at " + name + Because(device->LastFailure()) + "; keeping its last values";
        }
        if (job.kind == Job::Kind::Read)
            m_log(ev.reason);
        return done({});
    }

    Reading got;
    bool began = false;  // this identify began an identify time
    switch (job.kind) {
    case Job::Kind::EndBlink:
        device->Close();  // stops the LED
        return;
    case Job::Kind::Read: {
        got = ReadOpen(*device);
        ev.ok = got.usb && got.firmware && got.ucom;
        std::lock_guard<std::mutex> guard(m_lock);
        entry.read = true;
        entry.usbCause = got.usb ? std::string() : CauseText(device->LastFailure());
        if (!got.usb && entry.usbCause.empty())
            entry.usbCause = "no answer";
        break;
    }
    case Job::Kind::Identify:
        // Opening started the LED; it blinks on with the converter released,
        // so that other programs may use it meanwhile.
        // Within an identify's time it is lit again (another program's close
        // may have stopped it) but not lengthened, so that identifies in a row
        // never keep it going past one identify time after the first.
        ev.ok = !device->WentAway();
        if (ev.ok && !blinking) {
            std::lock_guard<std::mutex> guard(m_lock);
            entry.blinking = true;
            entry.blinkUntil = Clock::now() + m_identify;
            blinking = true;
            began = true;
        }
        break;
    case Job::Kind::Write: {
        // Exactly what `tarvonctl set` sends: USB control checked at write
        // time, the word read, merged, written under write protect and read
        // back; the new word is the read-back's.
        ev.outcome = ApplySettings(*device, {{job.setting, job.row}});
        const SetOutcome& o = ev.outcome;
        ev.ok = HoldsWanted(o.kind);
        const std::string message = Printable(OutcomeMessage(o));
        if (!ev.ok)
            ev.reason = message;
        else if (o.kind == SetKind::Unconfirmed || o.kind == SetKind::ProtectNotRestored || o.protectSetAgain)
            m_log("set on " + name + ": " + message);
        got.usb = o.usbState;
        if (o.nowKnown)
            got.word = o.nowWord;
        else if (o.read && !o.written)
            got.word = o.oldWord;
        std::lock_guard<std::mutex> guard(m_lock);
        entry.read = true;
        entry.usbCause = o.kind == SetKind::UsbStateUnreadable ? o.cause : std::string();
        break;
    }
    }
    if (device->WentAway() && !ev.ok) {
        ev.result = WorkKind::WentAway;
        if (ev.reason.empty())
            ev.reason = "the converter went away";
    }
    if (blinking)
        device->LeaveLedBlinking();  // the identify's time is not over
    device->Close();
    if (began) {
        ConverterEvent lit = Event(ConverterEvent::Kind::Blinking, entry.id);
        lit.ok = true;
        m_post(std::move(lit));
    }
    done(got);
}

}  // namespace tarvo::device
