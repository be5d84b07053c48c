// SPDX-License-Identifier: GPL-3.0-or-later
// The converters as a serving front end sees them: found by enumeration, each opened
// only for the work at hand (a read, a write, an identify) and closed again, so
// that other programs may use it in between. Work for one converter runs on its
// own thread, one job after another; results arrive as events.
#pragma once

#include "device/release_watch.h"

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

struct ConverterEvent {
    enum class Kind {
        Online,    // found (for the first time, or again after it went away)
        Offline,   // no longer found
        Read,      // a read ended; `reading` holds what it got
        Written,   // a write ended: `ok`, `reason`, `ticket`; `reading` as afterwards
        Identified, // an identify ended: `ok`, `reason`, `ticket`
        Scanned,    // an enumeration ended; its Online and Offline events came before
    };
    Kind kind;
    int id = 0;                    // stable for the program's life: a converter keeps it across unplugs
    std::string identifier;        // Online: its name in the tree
    std::string description;       // Online
    Reading reading;
    bool ok = false;
    std::string reason;            // why a write or identify failed, for the log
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

    Converters(MakeManager makeManager, Post post, Log log, std::chrono::milliseconds interval);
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

    // Sets one setting (its index in list order) to one row, under write protect,
    // and reads back. Answered by a Written event with `ticket`. False, and no
    // event, when the converter is unknown or has kMaxJobs waiting.
    bool Write(int id, std::size_t setting, int row, uint64_t ticket, uint64_t owner);
    // Opens the converter (its LED blinks) and keeps it open for `duration`, in
    // which its other work uses the open converter. Answered by an Identified
    // event once the LED blinks (or could not be made to). False as for Write.
    bool Identify(int id, std::chrono::milliseconds duration, uint64_t ticket, uint64_t owner);
    // Drops the queued jobs of `owner` (a consumer that went away).
    void Forget(uint64_t owner);

private:
    struct Job {
        enum class Kind { Read, Write, Identify } kind;
        std::size_t setting = 0;
        int row = 0;
        std::chrono::milliseconds duration{0};
        uint64_t ticket = 0;
        uint64_t owner = 0;
    };
    struct Entry {
        int id;
        std::string serial, port, path;  // what it was found as; path: where it is now
        std::shared_ptr<CDevice> device;  // null while offline
        bool online = false;
        bool readQueued = false;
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
    // `open`: the converter is held open already (an identify's blink).
    void RunJob(const Job& job, int id, const std::shared_ptr<CDevice>& device, bool open);
    bool Queue(Entry& entry, Job job);  // m_lock held
    bool QueueFor(int id, Job job);
    // Another program let go of the converter at `path`: what it changed is read now.
    void Released(const std::string& path);

    MakeManager m_makeManager;
    Post m_post;
    Log m_log;
    const std::chrono::milliseconds m_interval;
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
    std::thread m_scanner;
};

}  // namespace tarvo::device
