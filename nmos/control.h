// SPDX-License-Identifier: GPL-3.0-or-later
// One converter's device model and its control protocol, without I/O: messages
// in as text, messages out and converter work as values. The socket loop owns
// the connections and the converters; this owns what they mean.
#pragma once

#include "device/serving.h"
#include "nmos/properties.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::nmos {

// The status a refusal or an ended set or identify is answered with.
int StatusOf(tarvo::device::WorkKind kind);
int StatusOf(const tarvo::device::ConverterEvent& event);

// Every message the model sends: to one connection.
struct Message {
    uint64_t session;
    std::string text;
};

struct Output {
    std::vector<Message> messages;
};

// What the model asks of its converter for a Set or an identify: the serving
// core admits it (a ticket its event answers) or refuses it, worded there;
// `endIdentify` ends a running identify time early.
struct Admit {
    std::function<tarvo::device::Admission(std::size_t setting, int row, uint64_t session)> set;
    std::function<tarvo::device::Admission(uint64_t session)> identify;
    std::function<void()> endIdentify;
};

// The status codes of the control protocol this model answers with.
enum Status : int {
    kOk = 200,
    kBadCommandFormat = 400,
    kBadOid = 404,
    kReadonly = 405,
    kInvalidRequest = 406,
    kBufferOverflow = 413,
    kIndexOutOfBounds = 414,
    kParameterError = 417,
    kDeviceError = 500,
    kMethodNotImplemented = 501,
    kPropertyNotImplemented = 502,
    kNotReady = 503,
};

enum Oid : int { kRootOid = 1, kDeviceManagerOid = 2, kClassManagerOid = 3, kConverterOid = 4, kIdentBeaconOid = 5 };

class Control {
public:
    // Commands in one message beyond this are refused as a whole.
    static constexpr std::size_t kMaxCommands = 64;
    // `serial`: the device manager's serial number; `label`: the worker's user label at start.
    Control(std::string serial, std::string label, Admit admit);

    // One message from connection `session`.
    void Handle(uint64_t session, std::string_view text, Output& out);
    // The converter was read (online) or went away; changed values reach subscribers.
    void Update(const tarvo::device::Reading& reading, bool online, Output& out);
    // A set or identify ended: its command is answered with the status its outcome calls for.
    void Done(const tarvo::device::ConverterEvent& event, Output& out);
    // The converter's identify time began or ended, whoever asked for it: the beacon's `active`.
    void Blinking(bool on, Output& out);
    // A connection went away: its subscriptions and waiting commands with it.
    void Close(uint64_t session);
    // Anyone subscribed to the converter's values (then the converter is read at an interval).
    bool Watched() const;
    // What a user set that outlasts a restart: each object's userLabel (by role), and
    // the device manager's deviceName, userInventoryCode and deviceRole.
    Json Labels() const;
    // Labels kept from an earlier run; what does not fit (an unknown role, neither a
    // string nor null, too long) is left as it is.
    void Restore(const Json& labels);
    // Whether connection `session` holds a subscription (then it is not idle, however quiet).
    bool Subscribed(uint64_t session) const;

private:
    struct Object {
        int oid;
        ClassId classId;
        std::string role;
        int owner;  // 0: none
        Json userLabel;
        bool enabled = true;  // a worker's
    };
    struct Pending {
        uint64_t session;
        Json handle;
    };

    Json Command(uint64_t session, const Json& command, Output& out, bool& deferred);
    Json Invoke(uint64_t session, Object& object, int level, int index, const Json& args, const Json& handle,
                Output& out, bool& deferred);
    Json Get(const Object& object, int level, int index, bool& known) const;
    // Admitted by the core, answered when its job is done (`deferred`); else the refusal.
    Json Identify(uint64_t session, const Json& handle, bool& deferred);
    Json SetProperty(uint64_t session, Object& object, int level, int index, const Json& value, const Json& handle,
                     Output& out, bool& deferred);
    Json Members(const Object& block, bool recurse) const;
    Json Member(const Object& object) const;
    void Changed(int oid, int level, int index, const Json& value, Output& out);
    Object* Find(const Json& oid);

    std::string m_serial;
    std::vector<Object> m_objects;
    bool m_online = false;
    tarvo::device::Reading m_reading;
    bool m_blinking = false;  // the identify time runs
    Json m_inventoryCode, m_deviceName, m_deviceRole;
    std::map<uint64_t, std::set<int>> m_subscriptions;
    std::map<uint64_t, Pending> m_pending;  // by the core's ticket
    Admit m_admit;
};

// A status with its message as a method result.
Json Result(int status, const std::string& message = {});

}  // namespace tarvo::nmos
