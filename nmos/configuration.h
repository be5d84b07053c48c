// SPDX-License-Identifier: GPL-3.0-or-later
// The Configuration API: each converter's device model over HTTP, for a
// controller that backs a converter's configuration up and restores it, here
// or onto another converter. It speaks to each converter's Control as a
// controller does, one command at a time, so that every Set, a restore's
// too, takes the same way as a WebSocket controller's: admitted by the serving
// core, run in the converter's queue, answered when the converter's job ends.
// No I/O: requests in as text, replies out through a callback.
#pragma once

#include "nmos/control.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::nmos {

class Configuration {
public:
    static constexpr std::string_view kPrefix = "/x-nmos/configuration/";
    static constexpr std::string_view kVersionPath = "/x-nmos/configuration/v1.0/";
    // Connection ids of this API's requests towards a Control: apart from the WebSocket sessions' (counted from 1).
    static constexpr uint64_t kFirstSession = uint64_t{1} << 62;

    struct Device {
        std::string name;  // the path segment after kVersionPath
        int converter;
        Control* control;
    };
    struct Hooks {
        std::function<std::vector<Device>()> devices;  // the converters served now
        std::function<void(const Output&)> deliver;    // what a Control sent its WebSocket controllers meanwhile
        std::function<void(int converter)> changed;    // a request may have changed what is kept (labels)
    };
    struct Reply {
        int status = 200;
        std::string body;  // JSON
        bool preflight = false;  // an OPTIONS answer: say which methods are served
    };
    using Respond = std::function<void(Reply)>;

    explicit Configuration(Hooks hooks);

    static bool Serves(std::string_view target)
    {
        return target.substr(0, kPrefix.size()) == kPrefix || target.substr(0, target.find('?')) == "/x-nmos/configuration";
    }
    // One request (its target with the query); `respond` is called once, at once or
    // when the converter's work for it ended.
    void Handle(std::string_view method, std::string_view target, std::string_view body, Respond respond);
    // A message a Control sent: true when it was one of this API's (then it is taken here).
    bool Receive(const Message& message);

    // The body of one request: a restore's data set.
    static constexpr std::size_t kMaxBody = 1024 * 1024;
    // Requests waiting for a converter's work, and the sets one restore may hold.
    static constexpr std::size_t kMaxWaiting = 64;
    static constexpr std::size_t kMaxRestoreValues = 512;

private:
    struct Object {
        std::vector<std::string> path;
        int oid;
        Json classId;
    };
    // A Set the converter must do for a restore, or one done by the node alone.
    struct Step {
        std::size_t validation;  // its entry in the answer
        int oid;
        Json id, value;
        std::string name;
    };
    struct Waiting {
        std::string device;
        Respond respond;
        bool restore = false;
        Json validations;          // restore: the answer being built
        std::vector<Step> steps;   // restore: what remains, first next
    };

    Control* Find(const std::string& device, int* converter) const;
    // One command to `control` on behalf of `session`; `deferred` when the converter does it later.
    Json Call(Control& control, uint64_t session, int oid, int level, int index, const Json& args, bool& deferred);
    Json Call(Control& control, int oid, int level, int index, const Json& args);
    std::vector<Object> Objects(Control& control);
    Json ClassDescriptor(Control& control, const Json& classId);
    Json Datatype(Control& control, const std::string& name);
    Json BulkGet(Control& control, const std::vector<Object>& objects, const Object& target, bool recurse,
                 bool descriptors);
    // Checks a data set against the model; `steps` what a restore would set.
    Json Validate(Control& control, const std::vector<Object>& objects, const Object& target, const Json& dataSet,
                  bool recurse, std::vector<Step>& steps, bool& refused);
    std::string CheckValue(Control& control, const Json& descriptor, const Json& value);
    void Continue(uint64_t session, Waiting& waiting, Json result);
    void Finish(uint64_t session);

    Hooks m_hooks;
    uint64_t m_nextSession = kFirstSession;
    uint16_t m_handle = 0;
    std::map<uint64_t, Waiting> m_waiting;  // by session
};

}  // namespace tarvo::nmos
