// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/control.h"

#include "device/converter.h"
#include "device/versions.h"
#include "base/text.h"
#include "settings/settings.h"

#include <algorithm>
#include <cctype>

namespace tarvo::nmos {

namespace {

using tarvo::text::WideToUtf8;

// A converter setting's write takes setting index - 1.
static_assert(RowOf(Property::Setting).index == 1);

enum MessageType { kCommand = 0, kCommandResponse = 1, kNotification = 2, kSubscription = 3,
                   kSubscriptionResponse = 4, kError = 5 };

// A command handle is a number from 1 to 65535.
bool ValidHandle(const Json& handle)
{
    return handle.is_number_integer() && handle.get<int64_t>() >= 1 && handle.get<int64_t>() <= 65535;
}

std::string ErrorText(int status, const std::string& message)
{
    return Json{{"messageType", kError}, {"status", status}, {"errorMessage", message}}.dump();
}

// An element id ({"level": n, "index": n}) from a command's arguments; false when malformed.
bool ElementId(const Json& id, int& level, int& index)
{
    if (!id.is_object() || !id.contains("level") || !id.contains("index"))
        return false;
    const Json& l = id["level"];
    const Json& i = id["index"];
    if (!l.is_number_unsigned() || !i.is_number_unsigned() || l.get<uint64_t>() > 0xFFFF || i.get<uint64_t>() > 0xFFFF)
        return false;
    level = l.get<int>();
    index = i.get<int>();
    return true;
}

bool IsClassId(const Json& id)
{
    return id.is_array() && !id.empty() &&
           std::all_of(id.begin(), id.end(), [](const Json& v) { return v.is_number_integer(); });
}

Json ValueResult(Json value)
{
    return Json{{"status", kOk}, {"value", std::move(value)}};
}

bool Matches(const std::string& text, const std::string& query, bool caseSensitive, bool whole)
{
    std::string a = text, b = query;
    if (!caseSensitive) {
        for (auto* s : {&a, &b})
            std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return whole ? a == b : a.find(b) != std::string::npos;
}

}  // namespace

Json Result(int status, const std::string& message)
{
    if (status == kOk)
        return Json{{"status", kOk}};
    return Json{{"status", status}, {"errorMessage", message}};
}

Control::Control(std::string serial, std::string label, Admit admit)
    : m_serial(std::move(serial)), m_admit(std::move(admit))
{
    m_objects = {
        {kRootOid, ClassOf(Holder::Block), "root", 0, nullptr},
        {kDeviceManagerOid, ClassOf(Holder::DeviceManager), "DeviceManager", kRootOid, nullptr},
        {kClassManagerOid, ClassOf(Holder::ClassManager), "ClassManager", kRootOid, nullptr},
        {kConverterOid, ClassOf(Holder::Converter), "converter", kRootOid, Json(std::move(label))},
        {kIdentBeaconOid, ClassOf(Holder::IdentBeacon), "IdentBeacon", kRootOid, nullptr},
    };
}

bool Control::Watched() const
{
    return std::any_of(m_subscriptions.begin(), m_subscriptions.end(),
                       [](const auto& s) { return s.second.count(kConverterOid) > 0; });
}

Json Control::Labels() const
{
    Json userLabels = Json::object();
    for (const Object& o : m_objects)
        userLabels[o.role] = o.userLabel;
    return Json{{"userLabel", std::move(userLabels)},
                {"deviceName", m_deviceName},
                {"userInventoryCode", m_inventoryCode},
                {"deviceRole", m_deviceRole}};
}

void Control::Restore(const Json& labels)
{
    if (!labels.is_object())
        return;
    // As a Set takes them: a string of at most 256 bytes, or null.
    const auto take = [](const char* name, const Json& from, Json& to) {
        if (!from.is_object() || !from.contains(name))
            return;
        const Json& v = from[name];
        if (v.is_null() || (v.is_string() && v.get<std::string>().size() <= 256))
            to = v;
    };
    if (labels.contains("userLabel")) {
        for (Object& o : m_objects)
            take(o.role.c_str(), labels["userLabel"], o.userLabel);
    }
    take("deviceName", labels, m_deviceName);
    take("userInventoryCode", labels, m_inventoryCode);
    take("deviceRole", labels, m_deviceRole);
}

bool Control::Subscribed(uint64_t session) const
{
    auto it = m_subscriptions.find(session);
    return it != m_subscriptions.end() && !it->second.empty();
}

void Control::Close(uint64_t session)
{
    m_subscriptions.erase(session);
    std::erase_if(m_pending, [session](const auto& p) { return p.second.session == session; });
}

Control::Object* Control::Find(const Json& oid)
{
    if (!oid.is_number_integer() || oid.get<int64_t>() < 0)
        return nullptr;
    for (Object& o : m_objects) {
        if (o.oid == oid.get<int64_t>())
            return &o;
    }
    return nullptr;
}

void Control::Handle(uint64_t session, std::string_view text, Output& out)
{
    // Nothing in the protocol nests deeper than a few levels. Deeper values are
    // dropped as they are read, so no deep tree is built: copying or freeing one
    // recurses, and a 64 KiB message could nest 32,000 levels.
    constexpr int kMaxDepth = 32;
    Json message = Json::parse(
        text, [](int depth, Json::parse_event_t, Json&) { return depth <= kMaxDepth; }, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("messageType") ||
        !message["messageType"].is_number_integer()) {
        out.messages.push_back({session, ErrorText(kBadCommandFormat, "not a control protocol message")});
        return;
    }
    const int64_t type = message["messageType"].get<int64_t>();
    if (type == kSubscription) {
        if (!message.contains("subscriptions") || !message["subscriptions"].is_array()) {
            out.messages.push_back({session, ErrorText(kBadCommandFormat, "a subscription needs an array of oids")});
            return;
        }
        // The list replaces the connection's subscriptions; oids not in the model are left out.
        std::set<int>& subscribed = m_subscriptions[session];
        subscribed.clear();
        for (const Json& oid : message["subscriptions"]) {
            if (const Object* o = Find(oid))
                subscribed.insert(o->oid);
        }
        out.messages.push_back(
            {session, Json{{"messageType", kSubscriptionResponse}, {"subscriptions", subscribed}}.dump()});
        return;
    }
    if (type != kCommand) {
        out.messages.push_back({session, ErrorText(kBadCommandFormat, "unknown message type")});
        return;
    }
    const Json* commands = message.contains("commands") ? &message["commands"] : nullptr;
    if (!commands || !commands->is_array() || commands->empty()) {
        out.messages.push_back({session, ErrorText(kBadCommandFormat, "a command message needs its commands")});
        return;
    }
    if (commands->size() > kMaxCommands) {
        out.messages.push_back({session, ErrorText(kBufferOverflow, "more than " + std::to_string(kMaxCommands) +
                                                                        " commands in one message")});
        return;
    }
    for (const Json& c : *commands) {
        if (!c.is_object() || !c.contains("handle") || !ValidHandle(c["handle"])) {
            out.messages.push_back({session, ErrorText(kBadCommandFormat, "a command needs a handle from 1 to 65535")});
            return;
        }
    }
    Json responses = Json::array();
    for (const Json& c : *commands) {
        bool deferred = false;
        Json result = Command(session, c, out, deferred);
        if (!deferred)
            responses.push_back(Json{{"handle", c["handle"]}, {"result", std::move(result)}});
    }
    if (!responses.empty())
        out.messages.push_back({session, Json{{"messageType", kCommandResponse}, {"responses", responses}}.dump()});
}

Json Control::Command(uint64_t session, const Json& c, Output& out, bool& deferred)
{
    int level = 0, index = 0;
    if (!c.contains("oid") || !c.contains("methodId") || !ElementId(c["methodId"], level, index))
        return Result(kBadCommandFormat, "a command needs an oid and a method id");
    const Json args = c.contains("arguments") ? c["arguments"] : Json::object();
    if (!args.is_object())
        return Result(kBadCommandFormat, "the arguments are not an object");
    Object* object = Find(c["oid"]);
    if (!object)
        return Result(kBadOid, "no object with this oid");
    return Invoke(session, *object, level, index, args, c["handle"], out, deferred);
}

Json Control::Member(const Object& o) const
{
    return Json{{"description", o.role},    {"role", o.role},
                {"oid", o.oid},             {"constantOid", true},
                {"classId", o.classId},     {"userLabel", o.userLabel},
                {"owner", o.owner}};
}

Json Control::Members(const Object& block, bool recurse) const
{
    Json out = Json::array();
    for (const Object& o : m_objects) {
        if (o.owner != block.oid)
            continue;
        out.push_back(Member(o));
        if (recurse && IsDerived(o.classId, {1, 1}))
            for (const Json& m : Members(o, true))
                out.push_back(m);
    }
    return out;
}

Json Control::Get(const Object& o, int level, int index, bool& known) const
{
    const PropertyRow* row = FindPropertyRow(o.classId, level, index);
    known = row != nullptr;
    if (!row)
        return nullptr;
    switch (row->property) {
    case Property::Class: return o.classId;
    case Property::Oid: return o.oid;
    case Property::ConstantOid: return true;
    case Property::Owner: return o.owner ? Json(o.owner) : Json(nullptr);
    case Property::Role: return o.role;
    case Property::UserLabel: return o.userLabel;
    case Property::Touchpoints:
    case Property::RuntimePropertyConstraints: return nullptr;
    case Property::BlockEnabled: return true;
    case Property::BlockMembers: return Members(o, false);
    case Property::WorkerEnabled: return o.enabled;
    case Property::NcVersion: return "v1.0.0";
    case Property::Manufacturer: return Json{{"name", "TarvoNCtrl"}, {"organizationId", nullptr}, {"website", nullptr}};
    case Property::Product: {
        const std::string revision = m_reading.firmware ? WideToUtf8(tarvo::device::FirmwareVersion(*m_reading.firmware))
                                                        : std::string("unknown");
        return Json{{"name", "Tarvo N3 A"},    {"key", "N3A"},       {"revisionLevel", revision},
                    {"brandName", "Tarvo"},    {"uuid", nullptr},    {"description", "USB video and audio converter"}};
    }
    case Property::SerialNumber: return m_serial;
    case Property::UserInventoryCode: return m_inventoryCode;
    case Property::DeviceName: return m_deviceName;
    case Property::DeviceRole: return m_deviceRole;
    case Property::OperationalState:
        return Json{{"generic", m_online ? 1 : 0}, {"deviceSpecificDetails", m_online ? Json(nullptr) : Json("unplugged")}};
    case Property::ResetCause: return 0;
    case Property::Message: return m_online ? Json(nullptr) : Json("the converter is not plugged in");
    case Property::ControlClasses: return ControlClasses();
    case Property::Datatypes: return Datatypes();
    case Property::Setting: {
        if (!m_reading.word)
            return nullptr;
        const auto& s = tarvo::settings::kSettings[static_cast<std::size_t>(index - row->index)];
        // A pattern no option names has no item: null, as tarvonctl says it has no entry.
        if (!tarvo::settings::HasEntry(s, *m_reading.word))
            return nullptr;
        return FindSettingItem(s.items, s.count, *m_reading.word);
    }
    case Property::FirmwareVersion:
        return m_reading.firmware ? Json(WideToUtf8(tarvo::device::FirmwareVersion(*m_reading.firmware))) : Json();
    case Property::UcomVersion:
        return m_reading.ucom ? Json(WideToUtf8(tarvo::device::UcomVersion(*m_reading.ucom))) : Json();
    case Property::UsbControl: return m_reading.usb ? Json(tarvo::device::UsbCtrlEnabled(*m_reading.usb)) : Json();
    case Property::SettingsWord: return m_reading.word ? Json(*m_reading.word) : Json();
    case Property::BeaconActive: return m_blinking;
    }
    known = false;
    return nullptr;
}

Json Control::Invoke(uint64_t session, Object& object, int level, int index, const Json& args,
                     const Json& handle, Output& out, bool& deferred)
{
    const bool isBlock = IsDerived(object.classId, {1, 1});
    const bool isClassManager = object.oid == kClassManagerOid;
    // Every method but the block's, the class manager's and the converter's own names a property.
    int pl = 0, pi = 0;
    const bool objectMethod = level == 1 && index >= 1 && index <= 7;
    if (objectMethod) {
        if (!args.contains("id") || !ElementId(args["id"], pl, pi))
            return Result(kParameterError, "the argument id is not a property id");
        const PropertyRow* property = FindPropertyRow(object.classId, pl, pi);
        if (!property)
            return Result(kPropertyNotImplemented, "the object has no such property");
        const bool sequence = property->sequence;
        bool known = false;
        switch (index) {
        case 1: return ValueResult(Get(object, pl, pi, known));
        case 2:
            if (property->readOnly)
                return Result(kReadonly, "the property is read-only");
            if (!args.contains("value"))
                return Result(kParameterError, "the argument value is missing");
            return SetProperty(session, object, pl, pi, args["value"], handle, out, deferred);
        default: {
            if (!sequence)
                return Result(kInvalidRequest, "the property is not a sequence");
            if (index != 3 && index != 7)
                return Result(kReadonly, "the property is read-only");
            const Json value = Get(object, pl, pi, known);
            if (index == 7)
                return ValueResult(value.is_array() ? Json(value.size()) : Json(nullptr));
            if (!args.contains("index") || !args["index"].is_number_unsigned())
                return Result(kParameterError, "the argument index is not an index");
            const uint64_t at = args["index"].get<uint64_t>();
            if (!value.is_array() || at >= value.size())
                return Result(kIndexOutOfBounds, "no item at this index");
            return ValueResult(value[at]);
        }
        }
    }
    if (isBlock && level == 2 && index >= 1 && index <= 4) {
        const auto flag = [&](const char* name, bool& v) {
            if (!args.contains(name) || !args[name].is_boolean())
                return false;
            v = args[name].get<bool>();
            return true;
        };
        bool recurse = false, caseSensitive = false, whole = false, derived = false;
        if (index != 2 && !flag("recurse", recurse))
            return Result(kParameterError, "the argument recurse is not a boolean");
        const Json all = Members(object, recurse);
        Json found = Json::array();
        if (index == 1)
            return ValueResult(all);
        if (index == 2) {
            if (!args.contains("path") || !args["path"].is_array() || args["path"].empty() ||
                !std::all_of(args["path"].begin(), args["path"].end(), [](const Json& p) { return p.is_string(); }))
                return Result(kParameterError, "the argument path is not a role path");
            // Down the blocks, one role at a time.
            const Object* at = &object;
            const Object* member = nullptr;
            for (const Json& role : args["path"]) {
                member = nullptr;
                if (!at || !IsDerived(at->classId, {1, 1}))
                    break;
                for (const Object& o : m_objects) {
                    if (o.owner == at->oid && o.role == role.get<std::string>())
                        member = &o;
                }
                if (!member)
                    break;
                at = member;
            }
            if (member)
                found.push_back(Member(*member));
            return ValueResult(found);
        }
        if (index == 3) {
            if (!args.contains("role") || !args["role"].is_string() || args["role"].get<std::string>().empty())
                return Result(kParameterError, "the argument role is not a role");
            if (!flag("caseSensitive", caseSensitive) || !flag("matchWholeString", whole))
                return Result(kParameterError, "the arguments caseSensitive and matchWholeString are booleans");
            for (const Json& m : all) {
                if (Matches(m["role"].get<std::string>(), args["role"].get<std::string>(), caseSensitive, whole))
                    found.push_back(m);
            }
            return ValueResult(found);
        }
        if (!args.contains("classId") || !IsClassId(args["classId"]) || !flag("includeDerived", derived))
            return Result(kParameterError, "the arguments classId and includeDerived are a class id and a boolean");
        const ClassId wanted = args["classId"].get<ClassId>();
        for (const Json& m : all) {
            const ClassId id = m["classId"].get<ClassId>();
            if (id == wanted || (derived && IsDerived(id, wanted)))
                found.push_back(m);
        }
        return ValueResult(found);
    }
    if (isClassManager && level == 3 && (index == 1 || index == 2)) {
        if (!args.contains("includeInherited") || !args["includeInherited"].is_boolean())
            return Result(kParameterError, "the argument includeInherited is not a boolean");
        const bool inherited = args["includeInherited"].get<bool>();
        if (index == 1) {
            if (!args.contains("classId") || !IsClassId(args["classId"]))
                return Result(kParameterError, "the argument classId is not a class id");
            Json c = FindClass(args["classId"].get<ClassId>(), inherited);
            return c.is_null() ? Result(kParameterError, "no such class") : ValueResult(std::move(c));
        }
        if (!args.contains("name") || !args["name"].is_string())
            return Result(kParameterError, "the argument name is not a name");
        Json d = FindDatatype(args["name"].get<std::string>(), inherited);
        return d.is_null() ? Result(kParameterError, "no such datatype") : ValueResult(std::move(d));
    }
    if (object.oid == kConverterOid && level == kConverterLevel && index == kIdentifyMethod)
        return Identify(session, handle, deferred);
    return Result(kMethodNotImplemented, "the object has no such method");
}

Json Control::Identify(uint64_t session, const Json& handle, bool& deferred)
{
    const tarvo::device::Admission a = m_admit.identify(session);
    if (!a)
        return Result(StatusOf(a.kind), a.text);
    m_pending[a.ticket] = Pending{session, handle};
    deferred = true;
    return nullptr;
}

Json Control::SetProperty(uint64_t session, Object& object, int level, int index, const Json& value,
                          const Json& handle, Output& out, bool& deferred)
{
    const auto optionalText = [&](Json& target) {
        if (!value.is_null() && !value.is_string())
            return Result(kParameterError, "the value is neither a string nor null");
        if (value.is_string() && value.get<std::string>().size() > 256)
            return Result(kParameterError, "the value is longer than 256 bytes");
        if (target != value) {
            target = value;
            Changed(object.oid, level, index, value, out);
        }
        return Result(kOk);
    };
    const PropertyRow* row = FindPropertyRow(object.classId, level, index);
    const auto is = [row](Property p) { return row && row->property == p; };
    if (is(Property::UserLabel))
        return optionalText(object.userLabel);
    if (is(Property::UserInventoryCode))
        return optionalText(m_inventoryCode);
    if (is(Property::DeviceName))
        return optionalText(m_deviceName);
    if (is(Property::DeviceRole))
        return optionalText(m_deviceRole);
    if (is(Property::WorkerEnabled)) {
        if (!value.is_boolean())
            return Result(kParameterError, "the value is not a boolean");
        if (object.enabled != value.get<bool>()) {
            object.enabled = value.get<bool>();
            Changed(object.oid, level, index, value, out);
        }
        return Result(kOk);
    }
    if (is(Property::Setting)) {
        const std::size_t setting = static_cast<std::size_t>(index - 1);
        const auto& s = tarvo::settings::kSettings[setting];
        if (!value.is_number_unsigned() || value.get<uint64_t>() >= static_cast<uint64_t>(s.count))
            return Result(kParameterError, "the value is not one of the setting's items");
        if (!object.enabled)
            return Result(kInvalidRequest, "the converter's worker is disabled");
        const tarvo::device::Admission a = m_admit.set(setting, value.get<int>(), session);
        if (!a)
            return Result(StatusOf(a.kind), a.text);
        m_pending[a.ticket] = Pending{session, handle};
        deferred = true;
        return nullptr;
    }
    if (is(Property::BeaconActive)) {
        if (!value.is_boolean())
            return Result(kParameterError, "the value is not a boolean");
        if (!object.enabled)
            return Result(kInvalidRequest, "the identify beacon's worker is disabled");
        if (!value.get<bool>()) {
            // Read as false at once, so that a Get after this Set agrees; the
            // core's own end comes after and changes nothing more.
            if (m_blinking) {
                if (m_admit.endIdentify)
                    m_admit.endIdentify();
                Blinking(false, out);
            }
            return Result(kOk);
        }
        // The identify method's path: true again relights an LED another
        // program's close put out, without lengthening the time.
        return Identify(session, handle, deferred);
    }
    return Result(kReadonly, "the property is read-only");
}

void Control::Blinking(bool on, Output& out)
{
    if (m_blinking == on)
        return;
    m_blinking = on;
    const PropertyRow& row = RowOf(Property::BeaconActive);
    Changed(kIdentBeaconOid, row.level, row.index, on, out);
}

void Control::Changed(int oid, int level, int index, const Json& value, Output& out)
{
    const Json message = {
        {"messageType", kNotification},
        {"notifications",
         Json::array({Json{{"oid", oid},
                           {"eventId", Json{{"level", 1}, {"index", 1}}},
                           {"eventData", Json{{"propertyId", Json{{"level", level}, {"index", index}}},
                                              {"changeType", 0},
                                              {"value", value},
                                              {"sequenceItemIndex", nullptr}}}}})}};
    std::string text;
    for (const auto& [session, oids] : m_subscriptions) {
        if (!oids.count(oid))
            continue;
        if (text.empty())
            text = message.dump();
        out.messages.push_back({session, text});
    }
}

void Control::Update(const tarvo::device::Reading& reading, bool online, Output& out)
{
    // A value that could not be read this time keeps its last known one.
    tarvo::device::Reading next = m_reading;
    if (reading.firmware)
        next.firmware = reading.firmware;
    if (reading.ucom)
        next.ucom = reading.ucom;
    if (reading.usb)
        next.usb = reading.usb;
    if (reading.word)
        next.word = reading.word;
    const Object& converter = m_objects[3];
    const Object& manager = m_objects[1];
    const Object& beacon = m_objects[4];
    std::vector<std::pair<const Object*, std::pair<int, int>>> watched;
    for (const PropertyRow& row : kProperties) {
        if (row.holder == Holder::Converter) {
            for (int i = row.index; i < row.index + row.count; ++i)
                watched.push_back({&converter, {row.level, i}});
        }
    }
    for (const Property p : {Property::Product, Property::OperationalState, Property::Message})
        watched.push_back({&manager, {RowOf(p).level, RowOf(p).index}});
    watched.push_back({&beacon, {RowOf(Property::BeaconActive).level, RowOf(Property::BeaconActive).index}});
    std::vector<Json> before;
    bool known = false;
    for (const auto& [o, id] : watched)
        before.push_back(Get(*o, id.first, id.second, known));
    m_reading = next;
    m_online = online;
    if (!online)
        m_blinking = false;  // the LED went with it
    for (std::size_t i = 0; i < watched.size(); ++i) {
        const auto& [o, id] = watched[i];
        Json now = Get(*o, id.first, id.second, known);
        if (now != before[i])
            Changed(o->oid, id.first, id.second, now, out);
    }
}

void Control::Done(const tarvo::device::ConverterEvent& ev, Output& out)
{
    auto it = m_pending.find(ev.ticket);
    if (it == m_pending.end())
        return;  // its connection went away
    const Pending p = it->second;
    m_pending.erase(it);
    const int status = StatusOf(ev);
    const Json result = status == kOk ? Result(kOk) : Result(status, ev.reason);
    out.messages.push_back(
        {p.session,
         Json{{"messageType", kCommandResponse}, {"responses", Json::array({Json{{"handle", p.handle}, {"result", result}}})}}
             .dump()});
}

int StatusOf(tarvo::device::WorkKind kind)
{
    using W = tarvo::device::WorkKind;
    switch (kind) {
    case W::Done: return kOk;
    case W::OutOfRange: return kParameterError;
    case W::UsbDisabled: return kInvalidRequest;
    case W::OwnerBusy: return kBufferOverflow;
    // Not ready now, and may be soon: plugged in again, released, its queue worked off.
    case W::NoSuchConverter:
    case W::Offline:
    case W::QueueFull:
    case W::InUse:
    case W::WentAway: return kNotReady;
    case W::UsbUnknown:
    case W::OpenFailed: return kDeviceError;
    }
    return kDeviceError;
}

int StatusOf(const tarvo::device::ConverterEvent& ev)
{
    if (ev.ok)
        return kOk;
    if (ev.result != tarvo::device::WorkKind::Done)
        return StatusOf(ev.result);
    if (ev.kind == tarvo::device::ConverterEvent::Kind::Written &&
        ev.outcome.kind == tarvo::device::SetKind::UsbDisabled)
        return kInvalidRequest;
    return kDeviceError;
}

}  // namespace tarvo::nmos
