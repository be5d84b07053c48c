// SPDX-License-Identifier: GPL-3.0-or-later
// The converters as the provider sees them: found by enumeration, each opened
// only for the work at hand (a read, a write, an identify) and closed again, so
// that other programs may use it in between. Work for one converter runs on its
// own thread, one job after another; results arrive as events.
#pragma once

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

namespace tarvo::ember {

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
    int id = 0;                    // stable for the provider's life: a converter keeps it across unplugs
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

    Converters(MakeManager makeManager, Post post, Log log, std::chrono::milliseconds interval);
    ~Converters();  // Stop
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;

    // Enumerates and reads every converter once, then, while polling is on,
    // again every interval.
    void Start();
    void Stop();
    void SetPolling(bool on);

    // Sets one setting (its index in list order) to one row, under write protect,
    // and reads back. Answered by a Written event with `ticket`.
    void Write(int id, std::size_t setting, int row, uint64_t ticket);
    // Opens the converter (its LED blinks) for `seconds`, then closes it.
    void Identify(int id, std::chrono::milliseconds duration, uint64_t ticket);

private:
    struct Job {
        enum class Kind { Read, Write, Identify } kind;
        std::size_t setting = 0;
        int row = 0;
        std::chrono::milliseconds duration{0};
        uint64_t ticket = 0;
    };
    struct Entry {
        int id;
        std::string key;
        std::shared_ptr<CDevice> device;  // null while offline
        bool online = false;
        bool readQueued = false;
        std::deque<Job> jobs;
        std::condition_variable wake;
        std::thread thread;
    };

    void ScanLoop();
    void Scan();
    void Work(Entry& entry);
    Reading ReadOpen(CDevice& device);
    void RunJob(const Job& job, int id, const std::shared_ptr<CDevice>& device);
    void Queue(Entry& entry, Job job);  // m_lock held
    // Waits up to `duration` or until Stop; false when stopped.
    bool Sleep(std::chrono::milliseconds duration);

    MakeManager m_makeManager;
    Post m_post;
    Log m_log;
    const std::chrono::milliseconds m_interval;

    std::mutex m_lock;
    std::condition_variable m_scanWake;
    bool m_stopping = false;
    bool m_polling = false;
    bool m_started = false;
    std::vector<std::unique_ptr<Entry>> m_entries;  // by id
    std::map<std::string, std::string> m_identifiers;  // identifier -> key, for uniqueness
    std::thread m_scanner;
};

}  // namespace tarvo::ember
