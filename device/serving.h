// SPDX-License-Identifier: GPL-3.0-or-later
// The serving core both services share: the converters found by enumeration,
// each opened only for the work at hand (a read, a set, an identify's start and
// end) and closed again, so that other programs may use it in between. A set or
// an identify is admitted or refused here, worded once; work for one converter
// runs on its own thread, one job after another; results arrive as events that
// carry the whole outcome. A service only translates its protocol to this.
#pragma once

#include "device/release_watch.h"
#include "device/set_outcome.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CDevice;
class CDeviceManager;

namespace tarvo::device {

// What one read of a converter gave; a value that could not be read stays empty.
struct Reading {
    std::optional<uint32_t> firmware, ucom, word;
    std::optional<uint8_t> usb;
};

// What became of work for a converter, or why it was not taken: the services
// answer their protocol's way from this, worded here once.
enum class WorkKind {
    Done,             // it ran; a set's `outcome` says what it did
    // Refused at once, nothing sent:
    NoSuchConverter,  // no converter has that id
    Offline,          // not plugged in
    UsbDisabled,      // rotary switch 1 is not at 9
    UsbUnknown,       // its USB-control state could not be read (or not yet)
    OutOfRange,       // no such setting, or no such entry of it
    OwnerBusy,        // this consumer already waits for kMaxPerOwner jobs
    QueueFull,        // the converter already waits for kMaxJobs jobs
    // Taken, but it could not run:
    InUse,            // another program held the converter for longer than the wait
    OpenFailed,       // the system would not open it
    WentAway,         // unplugged during the work
};

// A set or identify asked for: a ticket that its event will carry, or a refusal.
struct Admission {
    uint64_t ticket = 0;  // 0 when refused
    WorkKind kind = WorkKind::Done;
    std::string text;     // why it was refused, in words a user can act on
    explicit operator bool() const { return ticket != 0; }
};

struct ConverterEvent {
    enum class Kind {
        Online,     // found (for the first time, or again after it went away)
        Offline,    // no longer found
        Read,       // a read ended; `reading` holds what it got
        Written,    // a set ended: `result`, `outcome`, `ticket`
        Identified, // an identify ended: `result`, `ticket`
        Blinking,   // an identify time began (`ok`) or ended (over, or ended early); an unplug ends it with Offline
        Scanned,    // an enumeration ended; its Online and Offline events came before
    };
    Kind kind = Kind::Read;
    int id = 0;                    // stable for the program's life: a converter keeps it across unplugs
    std::string identifier;        // Online: its name in the tree
    std::string description;       // Online
    std::string serial;            // Online: as the converter reports it (may be empty)
    bool sharedSerial = false;     // Online: another converter found has the same serial number
    // Every value as last known: a value this work could not read keeps the one before.
    Reading reading;
    bool ok = false;               // Written: the converter holds what was asked; Identified: it blinks
    WorkKind result = WorkKind::Done;
    tarvo::device::SetOutcome outcome;  // Written, when result is Done
    std::string reason;            // why a set or identify failed, in words; empty when ok
    uint64_t ticket = 0;
};

class Converters {
public:
    using MakeManager = std::function<std::unique_ptr<CDeviceManager>()>;
    using Post = std::function<void(ConverterEvent)>;
    using Log = std::function<void(const std::string&)>;

    // At most this many converters are tracked; more are left out, with a log line.
    static constexpr std::size_t kMaxConverters = 64;
    // A converter watched for other programs' changes is read this often at
    // most (or every interval, when that is longer): only what it changes by
    // itself, its rotary switch, waits for the poll.
    static constexpr std::chrono::milliseconds kWatchedReadInterval{4000};
    // Sets and identifies queued for one converter; more are refused at once.
    static constexpr std::size_t kMaxJobs = 32;
    // Sets and identifies one consumer may have waiting, over every converter.
    static constexpr std::size_t kMaxPerOwner = 16;

    // `identify`: how long an identify blinks the LED.
    Converters(MakeManager makeManager, Post post, Log log, std::chrono::milliseconds interval,
               std::chrono::milliseconds identify = std::chrono::seconds(5));
    ~Converters();  // Stop
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;

    // Enumerates and reads every converter once, then, while polling is on,
    // again every interval.
    void Start();
    void Stop();
    void SetPolling(bool on);
    // Enumerates every interval even while polling is off, so that converters
    // plugged in or unplugged are noticed; only new ones are then read.
    void SetScanning(bool on);

    // Sets one setting (its index in list order) to one row as `tarvonctl set`
    // does: under write protect, read back. Admitted against what the last read
    // found (online, USB control, the row's range, the bounds); answered at
    // once with a ticket for the Written event, or refused with no event.
    Admission Set(int id, std::size_t setting, int row, uint64_t owner);
    // Blinks the converter's LED for the identify time without keeping other
    // programs out. Answered by an Identified event once the LED blinks (or
    // could not be made to); refused as Set is, but for USB control and range.
    Admission Identify(int id, uint64_t owner);
    // Ends the identify time of converter `id` now, if it runs: the LED stops and
    // Blinking says so, as when the time is over.
    void EndIdentify(int id);
    // Drops the queued jobs of `owner` (a consumer that went away); their events never come.
    void Forget(uint64_t owner);

private:
    struct Job {
        enum class Kind { Read, Write, Identify, EndBlink } kind;
        std::size_t setting = 0;
        int row = 0;
        uint64_t ticket = 0;
        uint64_t owner = 0;
    };
    struct Entry {
        int id;
        std::string serial, port, path;  // what it was found as; path: where it is now
        std::shared_ptr<CDevice> device;  // null while offline
        bool online = false;
        bool readQueued = false;
        Reading last;         // every value as last known
        bool read = false;    // opened and asked at least once while online
        std::string usbCause; // why the last read got no USB-control state
        bool blinking = false;  // its LED was left blinking by an identify
        std::chrono::steady_clock::time_point blinkUntil{};
        std::deque<Job> jobs;
        std::condition_variable wake;
        std::thread thread;
    };

    void ScanLoop();
    void Scan();
    // The entry a converter found at `path` belongs to, or null for a new one (m_lock held).
    Entry* Match(const std::string& serial, const std::string& port, const std::string& path, bool sharedSerial);
    std::string Identifier(const Entry& entry, bool sharedSerial) const;
    void Work(Entry& entry);
    Reading ReadOpen(CDevice& device);
    void RunJob(const Job& job, Entry& entry, const std::shared_ptr<CDevice>& device);
    // The event of a job that has ended: values merged into the entry's last known ones.
    void Finish(Entry& entry, ConverterEvent ev, const Reading& got);
    void Queue(Entry& entry, Job job);  // m_lock held
    Admission Admit(int id, Job job);
    // Another program let go of the converter at `path`: what it changed is read now.
    void Released(const std::string& path);
    std::size_t Waiting(uint64_t owner) const;  // m_lock held

    MakeManager m_makeManager;
    Post m_post;
    Log m_log;
    const std::chrono::milliseconds m_interval;
    const std::chrono::milliseconds m_identify;
    ReleaseWatch m_watch;  // outlives the entries: their devices report their own use to it
    std::chrono::steady_clock::time_point m_watchedReadDue{};  // m_lock

    std::mutex m_lock;
    std::condition_variable m_scanWake;
    bool m_stopping = false;
    bool m_polling = false;
    bool m_scanning = false;
    bool m_started = false;
    std::vector<std::unique_ptr<Entry>> m_entries;  // by id
    std::map<std::string, int> m_identifiers;  // identifier -> entry id, for uniqueness
    uint64_t m_nextTicket = 1;
    std::map<uint64_t, std::size_t> m_owed;  // owner -> its sets and identifies not yet answered
    std::thread m_scanner;
};

}  // namespace tarvo::device
