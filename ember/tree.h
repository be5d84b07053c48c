// SPDX-License-Identifier: GPL-3.0-or-later
// The converters' Ember+ tree and what each consumer asked of it: requests in,
// Glow messages out, sets and identifies handed to the serving core. No I/O: the socket loop
// (ember/provider.h) feeds it decoded requests and converter events and sends
// what it hands back.
//
// The tree: 1 the machine; 1.N a converter, N kept by its serial number
// (ember/numbers.h); 1.N.1 to 1.N.11 the settings, 1.N.12 to 1.N.15 the versions, the USB-control
// state and the settings word; 1.N.16 the identify function.
#pragma once

#include "device/serving.h"
#include "ember/glow.h"
#include "ember/numbers.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarvo::ember {

using Path = std::vector<uint32_t>;

struct TreeOptions {
    bool readOnly = false;
    std::chrono::milliseconds identify{5000};
    std::string host = "this machine";
    // Paths one consumer may follow: every element of the most converters served, and more.
    std::size_t maxSubscriptions = 2048;
};

// What the tree asks of the converters for a consumer's set or identify: the
// serving core admits it (a ticket its event answers) or refuses it, worded there.
struct Admit {
    std::function<tarvo::device::Admission(int converter, std::size_t setting, int row, uint64_t consumer)> set;
    std::function<tarvo::device::Admission(int converter, uint64_t consumer)> identify;
};

class Tree {
public:
    using ConsumerId = uint64_t;
    using Log = std::function<void(const std::string&)>;
    struct Message {
        ConsumerId consumer;
        std::vector<uint8_t> glow;
    };
    struct Output {
        std::vector<Message> messages;
    };

    // `numbers`: the converters' numbers as kept; a new converter gets the next free one.
    Tree(TreeOptions options, Log log, Admit admit, Numbers numbers = {});

    void Connect(ConsumerId consumer, std::string peer);
    // Forgets what it followed and the answers it awaits.
    void Disconnect(ConsumerId consumer);

    void Request(ConsumerId consumer, const glow::Request& request, Output& out);
    // A converter event: changes go to those who follow them, results to those who asked.
    void Converter(const tarvo::device::ConverterEvent& event, Output& out);

    // Whether any consumer follows anything: the converters are polled only then.
    bool Followed() const;
    // Whether the first scan has read every converter found.
    bool Ready() const { return m_scanned && m_unread.empty(); }

    // The numbers, to be written back when they changed.
    const Numbers& NumberTable() const { return m_numbers; }
    void NumbersWritten() { m_numbers.Written(); }

    // The identifier an element at `path` has, or "" when there is none.
    std::string IdentifierAt(const Path& path) const;

private:
    struct State {
        std::string identifier, description;
        bool online = false;
        bool shown = false;  // announced: from its first read on, so that it appears with its values
        uint32_t number = 0; // its node number, 1.N
        tarvo::device::Reading reading;
    };
    struct Consumer {
        std::string peer;
        std::set<Path> interest;  // paths asked about: it hears of changes there and just below
        bool full = false;  // told the log it follows as many paths as it may
    };
    struct Pending {
        ConsumerId consumer;
        Path path;
        bool invoke = false;
        int64_t invocationId = 0;
    };

    bool UsbEnabled(const State& c) const;
    glow::Element RootNode() const;
    glow::Element ConverterNode(int id, const State& c) const;
    glow::Element Parameter(int id, const State& c, uint32_t number, bool full) const;
    glow::Element IdentifyFunction(const State& c) const;
    std::vector<glow::Element> ConverterChildren(int id, const State& c) const;
    // The converter a path names, or -1.
    int ConverterOf(const Path& path) const;
    bool Exists(const Path& path) const;
    // Follows `path`, unless it follows as many as it may (said in the log).
    void Follow(Consumer& consumer, const Path& path);
    // A set or invoke for a converter number that no converter here holds: said in the log.
    void NotHere(const Consumer& consumer, const Path& path, const char* what);

    void Send(Output& out, ConsumerId consumer, const std::vector<glow::Element>& elements) const;
    static bool Hears(const Consumer& c, const Path& path);
    void Broadcast(Output& out, const glow::Element& e) const;
    void GetDirectory(ConsumerId id, Consumer& consumer, const glow::Request& r, Output& out);
    void SetValue(ConsumerId id, Consumer& consumer, const glow::Request& r, Output& out);
    void Invoke(ConsumerId id, Consumer& consumer, const glow::Request& r, Output& out);
    void RefuseSet(Output& out, ConsumerId consumer, int id, const Path& path, const std::string& why);
    void Answer(const Pending& job, int id, bool ok, Output& out);

    TreeOptions m_o;
    Log m_log;
    Admit m_admit;
    std::map<int, State> m_state;  // by converter id
    Numbers m_numbers;
    std::map<uint32_t, int> m_atNumber;  // converter id by node number
    std::map<ConsumerId, Consumer> m_consumers;
    std::map<uint64_t, Pending> m_pending;  // by the core's ticket
    bool m_scanned = false;
    std::set<int> m_unread;  // converters found without a read yet
};

}  // namespace tarvo::ember
