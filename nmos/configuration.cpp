// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/configuration.h"

#include "device/set_outcome.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarvo::nmos {

namespace {

// Values of messageType in the JSON exchanged with a Control. Call sends the first; Call and
// Receive take the other two as an answer and pass over anything else, such as a notification.
constexpr int kCommand = 0, kCommandResponse = 1, kError = 5;
// What a restore says of each object and each property it could not take.
constexpr int kValidationOk = 200, kValidationFailed = 400, kValidationNotFound = 404, kValidationDeviceError = 500;
// A warning notice goes with a value that is left as it is while the object stays valid; an error
// notice is recorded through Fail, which also changes the object's status.
constexpr int kNoticeWarning = 300, kNoticeError = 400;
constexpr int kRestoreModify = 0, kRestoreRebuild = 1;
// Struct and typedef datatypes nest a few levels at most; a cycle must not recurse without end.
constexpr int kMaxTypeDepth = 8;
const Json kClassManagerClass = Json::array({1, 3, 2});

// The element id in the form the device model uses, both sent as an argument and compared as a
// whole object. The JSON library compares numbers by value, so a signed 3 built here equals an
// unsigned 3 parsed from a request.
Json Id(int level, int index)
{
    return Json{{"level", level}, {"index", index}};
}

// The HTTP status a method result is answered with: a client's mistake, a thing not
// there, a converter not ready now (it may be soon), or the device's failure.
int HttpStatus(int status)
{
    // kDeviceError has no case of its own and ends in the default, and so does a result in which
    // StatusIn found no status.
    switch (status) {
    case kOk: return 200;
    case kBadCommandFormat:
    case kParameterError:
    case kIndexOutOfBounds: return 400;
    case kBadOid:
    case kMethodNotImplemented:
    case kPropertyNotImplemented: return 404;
    case kNotReady: return 503;
    default: return 500;
    }
}

// The checks come before the read because indexing a const object by a missing key is undefined. A
// null result, which is what a deferred Call returns, counts as kDeviceError and so cannot pass
// for success.
int StatusIn(const Json& result)
{
    return result.is_object() && result.contains("status") && result["status"].is_number_integer()
               ? result["status"].get<int>()
               : kDeviceError;
}

// The last field is false for every JSON body; the OPTIONS reply in Handle is the one that sets
// it.
Configuration::Reply Answer(int http, const Json& body)
{
    return Configuration::Reply{http, body.dump(), false};
}

// Answers with the whole method result as the body and the HTTP status derived from it: kBadOid
// inside gives 404 outside. The bulk replies do not come through here, as they are 200 whatever
// their single objects report.
Configuration::Reply Answer(const Json& result)
{
    return Answer(HttpStatus(StatusIn(result)), result);
}

// The body has the shape of a method result, so a client reads an error found here as it reads one
// from the model. The two codes are passed apart because one does not always follow from the
// other: a 405 carries kBadCommandFormat, which HttpStatus would turn into 400.
Configuration::Reply Error(int http, int status, const std::string& message)
{
    return Answer(http, Result(status, message));
}

Json List(std::initializer_list<const char*> items)
{
    Json out = Json::array();
    for (const char* i : items)
        out.push_back(i);
    return out;
}

// "3p14" or "2m1": false when it is neither.
bool ElementId(const std::string& text, char kind, int& level, int& index)
{
    // For "3p14" the kind is found at 1, which leaves "3" as the level and "14" as the index.
    // "p14" and "3p" fail here for want of a number on one side; "3p1p4" fails in the loop below,
    // since the second 'p' is not a digit.
    const std::size_t at = text.find(kind);
    if (at == 0 || at == std::string::npos || at + 1 == text.size() || text.size() > 12)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != at && (text[i] < '0' || text[i] > '9'))
            return false;
    }
    level = std::stoi(text.substr(0, at));
    index = std::stoi(text.substr(at + 1));
    // Both numbers must fit 16 bits, so "65536p1" is refused. By now level and index have been
    // written even when the result is false: use them only after true.
    return level <= 0xFFFF && index <= 0xFFFF;
}

// A path segment with its %XX escapes undone; false for a broken escape.
bool Unescape(const std::string& in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // The escape needs two more characters: "%4" at the end gives 2 >= 2 and is refused, while
        // "%41" gives 2 >= 3, passes and becomes 'A'.
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        // Together with the loop's own step this passes both digits. The decoded character is not
        // looked at again, so "%2541" becomes "%41" and not "A".
        i += 2;
    }
    return true;
}

// Gives the dotted form of a role path, {"root", "a"} becoming "root.a". Handle uses it both to
// list the paths and to match the one in a request, so the two cannot drift apart.
std::string Joined(const std::vector<std::string>& path)
{
    std::string out;
    for (const std::string& role : path)
        out += (out.empty() ? "" : ".") + role;
    return out;
}

// True for the target itself and for what lies below it, compared by whole roles: {"root", "a",
// "b"} is within {"root", "a"}, but {"root", "ab"} is not. The size test comes first because
// std::equal would otherwise read past the end of a shorter path.
bool Within(const std::vector<std::string>& path, const std::vector<std::string>& target)
{
    return path.size() >= target.size() && std::equal(target.begin(), target.end(), path.begin());
}

// Takes the class descriptor itself, the "value" of what ClassDescriptor returns. The pointer
// leads into that descriptor, so the descriptor must outlive its use; null means that the class
// has no such property.
const Json* FindProperty(const Json& descriptor, const Json& id)
{
    if (!descriptor.is_object() || !descriptor.contains("properties"))
        return nullptr;
    for (const Json& p : descriptor["properties"]) {
        if (p["id"] == id)
            return &p;
    }
    return nullptr;
}

Json Notice(const Json& id, const std::string& name, int type, const std::string& message)
{
    return Json{{"id", id}, {"name", name}, {"noticeType", type}, {"noticeMessage", message}};
}

// Starts as valid with no message. Fail changes the status and adds notices but leaves
// statusMessage null, and Handle relies on that null to see which objects still need a message.
Json Validation(const std::vector<std::string>& path)
{
    return Json{{"path", path}, {"status", kValidationOk}, {"notices", Json::array()}, {"statusMessage", nullptr}};
}

// The first failure decides the status; later ones add only their notice. When a step ends with a
// device error, its object becomes 500 and stays so, though the remaining steps of that object are
// then reported with 400.
void Fail(Json& validation, int status, const Json& notice)
{
    validation["notices"].push_back(notice);
    if (validation["status"] == kValidationOk)
        validation["status"] = status;
}

// A converter setting: a write of the converter itself, which its USB control allows or not.
bool DeviceSetting(int oid, const Json& id)
{
    // True for the properties at the converter's own level with an index below the firmware's. The
    // id must hold an integer index, which the ids built by Id do.
    return oid == kConverterOid && id["level"] == kConverterLevel && id["index"].get<int>() < kFirmwareIndex;
}

}  // namespace

Configuration::Configuration(Hooks hooks) : m_hooks(std::move(hooks)) {}

// Asks the hook for the devices at each call, so the answer reflects what is there now. The
// Control stays the property of its owner, and `converter` is written only when the name is found.
// A request that waits keeps the name and not the pointer, because the device may be gone when its
// answer comes.
Control* Configuration::Find(const std::string& device, int* converter) const
{
    for (const Device& d : m_hooks.devices()) {
        if (d.name == device) {
            if (converter)
                *converter = d.converter;
            return d.control;
        }
    }
    return nullptr;
}

// Wraps one method call in a command message, hands it to the Control and looks for the answer
// among the messages it put out at once. When there is none, `deferred` stays true and the result
// is null: the answer then comes through Receive under the same session, so the caller must have
// an entry in m_waiting for it.
Json Configuration::Call(Control& control, uint64_t session, int oid, int level, int index, const Json& args,
                         bool& deferred)
{
    // Runs from 1 to 65535 and around again without using 0: 65534 gives 65535, and 65535 % 65535
    // + 1 gives 1. Answers are matched by session, not by this handle.
    m_handle = static_cast<uint16_t>(m_handle % 65535 + 1);
    const Json command{{"messageType", kCommand},
                       {"commands", Json::array({Json{{"handle", m_handle},
                                                      {"oid", oid},
                                                      {"methodId", Id(level, index)},
                                                      {"arguments", args}}})}};
    Output out, others;
    control.Handle(session, command.dump(), out);
    Json result;
    deferred = true;
    // One command can also produce messages for other sessions. They are set aside and passed on
    // after the loop, for dropping them would leave those clients with old values.
    for (const Message& m : out.messages) {
        if (m.session != session) {
            others.messages.push_back(m);
            continue;
        }
        const Json answer = Json::parse(m.text, nullptr, false);
        if (answer.is_object() && answer.value("messageType", -1) == kCommandResponse) {
            // One command was sent, so its result is the first and only one that matters.
            result = answer["responses"][0]["result"];
            deferred = false;
        } else if (answer.is_object() && answer.value("messageType", -1) == kError) {
            // An error message carries no result for the command, so it is turned into one;
            // callers then need to look at a single shape.
            result = Result(answer.value("status", kDeviceError), answer.value("errorMessage", std::string()));
            deferred = false;
        }
    }
    if (!others.messages.empty())
        m_hooks.deliver(others);  // a label changed: its subscribers hear of it
    return result;
}

// Borrows the next session number without using it up. Entries in m_waiting have numbers already
// taken, hence lower ones, so a read cannot be confused with a waiting request. Were a read
// deferred after all, its null result would count as kDeviceError.
Json Configuration::Call(Control& control, int oid, int level, int index, const Json& args)
{
    bool deferred = false;
    // Reads only: answered at once.
    return Call(control, m_nextSession, oid, level, index, args, deferred);
}

// Rebuilds the object tree of a device as a flat list with the root first. The model gives each
// member its owner's oid and its own role, and the full role path is put together from these. If
// either read fails the list is empty, and Handle then finds no object at any path.
std::vector<Configuration::Object> Configuration::Objects(Control& control)
{
    std::vector<Object> objects;
    const Json root = Call(control, kRootOid, 1, 1, Json{{"id", Id(1, 1)}});
    const Json members = Call(control, kRootOid, 2, 1, Json{{"recurse", true}});
    if (StatusIn(root) != kOk || StatusIn(members) != kOk)
        return objects;
    objects.push_back(Object{{"root"}, kRootOid, root["value"]});
    // The path of each object already placed, by oid. A member with owner root and role "x"
    // becomes {"root", "x"} and is entered here, so that its own members can extend it. A member
    // whose owner is not in the map is left out, and its members with it.
    std::map<int, std::vector<std::string>> paths{{kRootOid, {"root"}}};
    // Members come after their block.
    for (const Json& m : members["value"]) {
        auto owner = paths.find(m["owner"].get<int>());
        if (owner == paths.end())
            continue;
        std::vector<std::string> path = owner->second;
        path.push_back(m["role"].get<std::string>());
        paths[m["oid"].get<int>()] = path;
        objects.push_back(Object{path, m["oid"].get<int>(), m["classId"]});
    }
    return objects;
}

// Inherited elements are asked for because Handle, BulkGet and Validate take an object's
// properties from this one descriptor and would otherwise miss those of its base classes. The
// whole method result is returned: check it with StatusIn before using its "value".
Json Configuration::ClassDescriptor(Control& control, const Json& classId)
{
    return Call(control, kClassManagerOid, 3, 1, Json{{"classId", classId}, {"includeInherited", true}});
}

Json Configuration::Datatype(Control& control, const std::string& name)
{
    return Call(control, kClassManagerOid, 3, 2, Json{{"name", name}, {"includeInherited", true}});
}

// Walks the path segment by segment, as in v1.0/device/rolePaths/root.x/properties/3p14/value, and
// answers at the depth where it ends. Reads are answered at once. A write may leave `respond` in
// m_waiting until Receive brings the converter's answer, so each way out must either call
// `respond` or hand it over, and not both.
void Configuration::Handle(std::string_view method, std::string_view target, std::string_view body,
                           Respond respond)
{
    // Comes before the path is looked at, so OPTIONS gets 200 even where nothing is served.
    if (method == "OPTIONS") {
        respond(Reply{200, "", true});
        return;
    }
    const std::string whole(target);
    // Without a '?' q is npos, and substr(0, npos) below is the whole target.
    const std::size_t q = whole.find('?');
    const std::string query = q == std::string::npos ? "" : whole.substr(q + 1);
    const std::string path = whole.substr(0, q);
    // The prefix is cut off by its length and not compared, so the caller must pass only targets
    // that start with it.
    std::string rest = path.size() > kPrefix.size() ? path.substr(kPrefix.size()) : std::string();
    // Trailing slashes go, so "v1.0/" and "v1.0" are the same resource and the number of segments
    // tells the depth.
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::vector<std::string> segments;
    // The path is split first and each segment unescaped afterwards, so an escaped slash stays
    // inside its segment. For "v1.0/a" the slash is at 4, then the end at 6; `at` becomes 7 and
    // ends the loop. An empty segment in the middle is kept and matches nothing.
    for (std::size_t at = 0; !rest.empty() && at <= rest.size();) {
        const std::size_t slash = std::min(rest.find('/', at), rest.size());
        std::string segment;
        if (!Unescape(rest.substr(at, slash - at), segment))
            return respond(Error(400, kBadCommandFormat, "a broken %-escape in the path"));
        segments.push_back(std::move(segment));
        at = slash + 1;
    }
    // HEAD is handled as GET throughout and gets the same Reply, body included.
    const bool get = method == "GET" || method == "HEAD";
    // Outside the device model, the error of every other NMOS API.
    const auto notFound = [&] {
        respond(Answer(404, Json{{"code", 404}, {"error", "nothing is served at " + path}, {"debug", nullptr}}));
    };
    const auto notAllowed = [&](const char* what) {
        respond(Error(405, kBadCommandFormat, std::string(what) + " is not served here"));
    };
    if (segments.empty())
        return get ? respond(Answer(200, List({"v1.0/"}))) : notAllowed(std::string(method).c_str());
    if (segments[0] != "v1.0")
        return notFound();
    if (segments.size() == 1) {
        if (!get)
            return notAllowed(std::string(method).c_str());
        Json names = Json::array();
        for (const Device& d : m_hooks.devices())
            names.push_back(d.name + "/");
        return respond(Answer(200, names));
    }
    int converter = -1;
    Control* control = Find(segments[1], &converter);
    if (!control)
        return notFound();
    if (segments.size() == 2)
        return get ? respond(Answer(200, List({"rolePaths/"}))) : notAllowed(std::string(method).c_str());
    if (segments[2] != "rolePaths")
        return notFound();
    // Read anew for each request. `object` below points into this list, so the list must stay
    // unchanged until Handle returns.
    const std::vector<Object> objects = Objects(*control);
    if (segments.size() == 3) {
        if (!get)
            return notAllowed(std::string(method).c_str());
        Json paths = Json::array();
        for (const Object& o : objects)
            paths.push_back(Joined(o.path) + "/");
        return respond(Answer(200, paths));
    }
    const auto object = std::find_if(objects.begin(), objects.end(),
                                     [&](const Object& o) { return Joined(o.path) == segments[3]; });
    if (object == objects.end())
        return respond(Error(404, kBadOid, "no object has the role path " + segments[3]));
    if (segments.size() == 4)
        return get ? respond(Answer(200, List({"bulkProperties/", "descriptor/", "methods/", "properties/"})))
                   : notAllowed(std::string(method).c_str());
    const std::string& kind = segments[4];
    // Everything below an object needs its class descriptor. If it cannot be had, that failure is
    // the answer for all of them.
    const Json descriptor = ClassDescriptor(*control, object->classId);
    if (StatusIn(descriptor) != kOk)
        return respond(Answer(descriptor));

    // Whatever a converter does later is answered then: its Set, its identify.
    const auto wait = [&](Json result, bool deferred, uint64_t session) {
        // Answered already: the client gets its reply first, then the hook is told, whether or not
        // the write was accepted.
        if (!deferred) {
            respond(Answer(result));
            m_hooks.changed(converter);
            return;
        }
        // Keeps the device's name and the moved `respond` under the session that the Control will
        // answer to. From here `respond` is empty and must not be called in Handle.
        m_waiting[session] = Waiting{segments[1], std::move(respond), false, Json(), {}};
    };
    const auto parseBody = [&](Json& parsed) {
        constexpr int kMaxDepth = 32;
        // The callback drops whatever lies deeper than 32 levels, which bounds the recursion of
        // later walks over the value. With the last argument false a syntax error gives a
        // discarded value instead of an exception, hence the test below.
        parsed = Json::parse(body, [](int depth, Json::parse_event_t, Json&) { return depth <= kMaxDepth; }, false);
        return !parsed.is_discarded() && parsed.is_object();
    };
    const auto full = [&] {
        // Must be asked before a write is handed to the Control: a request turned away with 503
        // has then changed nothing and can be repeated.
        if (m_waiting.size() < kMaxWaiting)
            return false;
        respond(Error(503, kNotReady, std::to_string(kMaxWaiting) + " requests already wait for their converters"));
        return true;
    };

    if (kind == "descriptor" && segments.size() == 5)
        return get ? respond(Answer(descriptor)) : notAllowed(std::string(method).c_str());
    if (kind == "properties") {
        if (segments.size() == 5) {
            if (!get)
                return notAllowed(std::string(method).c_str());
            Json ids = Json::array();
            // Writes the ids in the form that ElementId reads back, level 3 and index 14 as
            // "3p14/".
            for (const Json& p : descriptor["value"]["properties"])
                ids.push_back(std::to_string(p["id"]["level"].get<int>()) + "p" +
                              std::to_string(p["id"]["index"].get<int>()) + "/");
            return respond(Answer(200, ids));
        }
        int level = 0, index = 0;
        const Json* property = nullptr;
        if (ElementId(segments[5], 'p', level, index))
            property = FindProperty(descriptor["value"], Id(level, index));
        if (!property)
            return respond(Error(404, kPropertyNotImplemented, "the object has no property " + segments[5]));
        if (segments.size() == 6)
            return get ? respond(Answer(200, List({"descriptor/", "value/"}))) : notAllowed(std::string(method).c_str());
        if (segments.size() != 7)
            return notFound();
        if (segments[6] == "descriptor") {
            if (!get)
                return notAllowed(std::string(method).c_str());
            if (!(*property)["typeName"].is_string())
                return respond(Error(500, kDeviceError, "the property takes any type"));
            return respond(Answer(Datatype(*control, (*property)["typeName"].get<std::string>())));
        }
        if (segments[6] != "value")
            return notFound();
        if (get)
            return respond(Answer(Call(*control, object->oid, 1, 1, Json{{"id", Id(level, index)}})));
        if (method != "PUT")
            return notAllowed(std::string(method).c_str());
        Json request;
        if (!parseBody(request) || !request.contains("value"))
            return respond(Error(400, kBadCommandFormat, "the body is not an object with a value"));
        if (full())
            return;
        const uint64_t session = m_nextSession++;
        bool deferred = false;
        // Method 1m2 sets a property, as 1m1 gets one. The session was taken with ++ above, so a
        // deferred answer finds exactly this request.
        Json result = Call(*control, session, object->oid, 1, 2, Json{{"id", Id(level, index)}, {"value", request["value"]}},
                           deferred);
        return wait(std::move(result), deferred, session);
    }
    if (kind == "methods") {
        if (segments.size() == 5) {
            if (!get)
                return notAllowed(std::string(method).c_str());
            Json ids = Json::array();
            for (const Json& m : descriptor["value"]["methods"])
                ids.push_back(std::to_string(m["id"]["level"].get<int>()) + "m" +
                              std::to_string(m["id"]["index"].get<int>()) + "/");
            return respond(Answer(200, ids));
        }
        int level = 0, index = 0;
        // Only the form of the id is checked here. Whether the object has that method is left to
        // the Control, whose result Answer turns into an HTTP status.
        if (segments.size() != 6 || !ElementId(segments[5], 'm', level, index))
            return respond(Error(404, kMethodNotImplemented, "the object has no method " + segments[5]));
        if (method != "PATCH")
            return notAllowed(std::string(method).c_str());
        Json request;
        if (!parseBody(request) || !request.contains("arguments") || !request["arguments"].is_object())
            return respond(Error(400, kBadCommandFormat, "the body is not an object with arguments"));
        if (full())
            return;
        const uint64_t session = m_nextSession++;
        bool deferred = false;
        Json result = Call(*control, session, object->oid, level, index, request["arguments"], deferred);
        return wait(std::move(result), deferred, session);
    }
    if (kind != "bulkProperties" || segments.size() != 5)
        return notFound();

    if (get) {
        bool recurse = true, descriptors = true;
        // For "recurse=false&x=1" the first pair ends at 13 and the next starts at 14. Unknown
        // keys are passed over, a known key without a value is refused, and of a repeated key the
        // last one counts.
        for (std::size_t at = 0; at < query.size();) {
            const std::size_t amp = std::min(query.find('&', at), query.size());
            const std::string pair = query.substr(at, amp - at);
            at = amp + 1;
            const std::size_t eq = pair.find('=');
            const std::string key = pair.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
            bool* flag = key == "recurse" ? &recurse : key == "includeDescriptors" ? &descriptors : nullptr;
            if (!flag)
                continue;
            if (value != "true" && value != "false")
                return respond(Error(400, kParameterError, key + " is true or false"));
            *flag = value == "true";
        }
        return respond(Answer(200, BulkGet(*control, objects, *object, recurse, descriptors)));
    }
    // PUT restores, PATCH only validates. Both go through the same checks and Validate, so a PATCH
    // reports what a PUT would refuse before writing.
    if (method != "PUT" && method != "PATCH")
        return notAllowed(std::string(method).c_str());
    Json request;
    if (!parseBody(request) || !request.contains("arguments") || !request["arguments"].is_object())
        return respond(Error(400, kBadCommandFormat, "the body is not an object with arguments"));
    const Json& args = request["arguments"];
    // The shape of the whole data set is checked before any of it is used, because Validate
    // indexes paths, ids and values without testing them again.
    if (!args.contains("dataSet") || !args["dataSet"].is_object() || !args["dataSet"].contains("values") ||
        !args["dataSet"]["values"].is_array())
        return respond(Error(400, kParameterError, "the argument dataSet is not a bulk properties holder"));
    if (args.contains("recurse") && !args["recurse"].is_boolean())
        return respond(Error(400, kParameterError, "the argument recurse is not a boolean"));
    if (args.contains("restoreMode") && args["restoreMode"] != kRestoreModify && args["restoreMode"] != kRestoreRebuild)
        return respond(Error(400, kParameterError, "the argument restoreMode is neither Modify (0) nor Rebuild (1)"));
    std::size_t count = 0;
    for (const Json& o : args["dataSet"]["values"]) {
        const bool pathOk = o.is_object() && o.contains("path") && o["path"].is_array() && !o["path"].empty() &&
                            std::all_of(o["path"].begin(), o["path"].end(), [](const Json& r) { return r.is_string(); });
        if (!pathOk || !o.contains("values") || !o["values"].is_array())
            return respond(Error(400, kParameterError, "an object of the data set has no role path and values"));
        for (const Json& v : o["values"]) {
            // Requires unsigned integers for level and index, which keeps out negative, fractional
            // and text ids before Validate converts them to int.
            const bool idOk = v.is_object() && v.contains("id") && v["id"].is_object() &&
                              v["id"].value("level", Json()).is_number_unsigned() &&
                              v["id"].value("index", Json()).is_number_unsigned();
            if (!idOk || !v.contains("value"))
                return respond(Error(400, kParameterError, "a value of the data set has no property id and value"));
            // Counts the values of all objects, also of those outside the target, so the limit
            // bounds the request and not just the writes.
            ++count;
        }
    }
    if (count > kMaxRestoreValues)
        return respond(Error(400, kParameterError, "the data set holds more than " +
                                                       std::to_string(kMaxRestoreValues) + " values"));
    // Rebuild adds or removes nothing here (no object is rebuildable): it restores as Modify does.
    const bool recurse = args.value("recurse", true);
    std::vector<Step> steps;
    bool refused = false;
    Json validations = Validate(*control, objects, *object, args["dataSet"], recurse, steps, refused);
    if (method == "PATCH")
        return respond(Answer(200, Json{{"status", kOk}, {"value", std::move(validations)}}));
    if (refused) {
        // All or nothing: one value that would be refused keeps every other as it is.
        for (Json& v : validations) {
            // Objects that were valid by themselves are marked failed too, since none of their
            // values will be written. An object not found keeps its own status and message; it
            // does not set `refused`, so by itself it does not hold up a restore.
            if (v["status"] == kValidationOk) {
                v["status"] = kValidationFailed;
                v["statusMessage"] = "nothing was restored: another object's values would be refused";
            } else if (v["statusMessage"].is_null() && v["status"] == kValidationFailed) {
                v["statusMessage"] = "nothing was restored: see the notices";
            }
        }
        return respond(Answer(200, Json{{"status", kOk}, {"value", std::move(validations)}}));
    }
    if (full())
        return;
    // The converter's own settings first (after its worker is enabled, when it is): a restore
    // that fails there changes no label.
    const auto rank = [](const Step& s) {
        // Property 2p1 enables the worker. Turning it on ranks before the settings that need it;
        // turning it off ranks last, with everything that is not a converter setting.
        if (s.oid == kConverterOid && s.id == Id(2, 1))
            return s.value == true ? 0 : 2;
        return DeviceSetting(s.oid, s.id) ? 1 : 2;
    };
    // Stable, so steps of equal rank keep the order of the data set. With ranks a=2, b=1, c=0, d=1
    // the sorted order is c, b, d, a; the reversal makes it a, d, b, c, and c is taken first.
    std::stable_sort(steps.begin(), steps.end(), [&](const Step& a, const Step& b) { return rank(a) < rank(b); });
    std::reverse(steps.begin(), steps.end());  // taken from the back
    const uint64_t session = m_nextSession++;
    // The entry must be in m_waiting before the first write, since Continue may return with that
    // write deferred. It may also finish at once and erase the entry, so `waiting` is not to be
    // used after the call.
    Waiting& waiting = m_waiting[session];
    waiting = Waiting{segments[1], std::move(respond), true, std::move(validations), std::move(steps)};
    Continue(session, waiting, nullptr);
}

// Reads every property of the target and, with `recurse`, of the objects below it, in the form
// that Validate accepts back as a data set.
Json Configuration::BulkGet(Control& control, const std::vector<Object>& objects, const Object& target, bool recurse,
                            bool descriptors)
{
    Json holders = Json::array();
    for (const Object& o : objects) {
        if (o.path != target.path && (!recurse || !Within(o.path, target.path)))
            continue;
        // The class manager holds descriptors, not configuration: left out with them.
        if (!descriptors && o.classId == kClassManagerClass && o.path != target.path)
            continue;
        const Json descriptor = ClassDescriptor(control, o.classId);
        Json values = Json::array();
        // An object whose class descriptor cannot be read still gets its holder, with an empty
        // list of values, so that one failure does not cost the whole backup.
        if (StatusIn(descriptor) == kOk) {
            for (const Json& p : descriptor["value"]["properties"]) {
                const Json got = Call(control, o.oid, 1, 1, Json{{"id", p["id"]}});
                // A result without a value is stored as null. On restore Validate takes such a
                // null as not known and leaves a nullable property alone, strings excepted.
                values.push_back(Json{{"id", p["id"]},
                                      {"name", p["name"]},
                                      {"typeName", p["typeName"]},
                                      {"isReadOnly", p["isReadOnly"]},
                                      {"value", got.value("value", Json())},
                                      {"descriptor", descriptors ? p : Json()}});
            }
        }
        holders.push_back(Json{{"path", o.path},
                               {"dependencyPaths", Json::array()},
                               {"allowedMembersClasses", Json::array()},
                               {"values", std::move(values)},
                               {"isRebuildable", false}});
    }
    return Json{{"status", kOk}, {"value", Json{{"validationFingerprint", nullptr}, {"values", std::move(holders)}}}};
}

// Returns an empty string when the value fits the property's type, otherwise the first mismatch in
// words for a notice. It writes nothing; the datatypes are looked up in the device's own class
// manager.
std::string Configuration::CheckValue(Control& control, const Json& descriptor, const Json& value)
{
    // One type against one value, through typedefs and struct fields.
    std::function<std::string(const std::string&, const Json&, bool, bool, int)> check =
        [&](const std::string& type, const Json& v, bool nullable, bool sequence, int depth) -> std::string {
        if (depth > kMaxTypeDepth)
            return "the datatype " + type + " nests too deep";
        // Null is settled before the sequence test, so a nullable sequence may be null as a whole.
        // Its items are checked with nullable false: [1, null] is refused.
        if (v.is_null())
            return nullable ? "" : "the value may not be null";
        if (sequence) {
            if (!v.is_array())
                return "the value is not a sequence";
            for (const Json& item : v) {
                const std::string e = check(type, item, false, false, depth + 1);
                if (!e.empty())
                    return e;
            }
            return "";
        }
        const Json found = Datatype(control, type);
        if (StatusIn(found) != kOk)
            return "the datatype " + type + " is unknown";
        const Json& d = found["value"];
        // The kinds of datatype: 0 is a primitive, told by its name; 1 a typedef, followed to its
        // parent; 2 a struct, checked field by field; 3 an enumeration, checked against its items.
        switch (d.value("type", -1)) {
        case 0:
            if (type == "NcBoolean")
                return v.is_boolean() ? "" : "the value is not a boolean";
            if (type == "NcString")
                return v.is_string() ? "" : "the value is not a string";
            // Tests the start of the name, so one line serves every width. The parser stores 5 as
            // unsigned and -5 as signed: -5 fails here and passes for NcInt, where 5 passes as
            // well. The width itself is not compared.
            if (type.rfind("NcUint", 0) == 0)
                return v.is_number_unsigned() ? "" : "the value is not an unsigned integer";
            if (type.rfind("NcInt", 0) == 0)
                return v.is_number_integer() ? "" : "the value is not an integer";
            if (type.rfind("NcFloat", 0) == 0)
                return v.is_number() ? "" : "the value is not a number";
            return "";
        case 1:
            return check(d["parentType"].get<std::string>(), v, false, d.value("isSequence", false), depth + 1);
        case 2:
            if (!v.is_object())
                return "the value is not a " + type;
            // Each field of the datatype must be present, even a nullable one, which may then hold
            // null. Fields the datatype does not know are not looked at.
            for (const Json& f : d["fields"]) {
                const std::string name = f["name"].get<std::string>();
                if (!v.contains(name))
                    return "the value has no field " + name;
                const std::string e = check(f["typeName"].get<std::string>(), v[name], f.value("isNullable", false),
                                            f.value("isSequence", false), depth + 1);
                if (!e.empty())
                    return e;
            }
            return "";
        case 3:
            for (const Json& item : d["items"]) {
                // The unsigned test is needed because the library finds 1.0 equal to 1, and a
                // fraction type is no item of an enumeration.
                if (v.is_number_unsigned() && item["value"] == v)
                    return "";
            }
            return "the value is not one of the items of " + type;
        default: return "the datatype " + type + " is unknown";
        }
    };
    // A property without a type name takes any type, so there is nothing to compare.
    if (!descriptor["typeName"].is_string())
        return "";
    return check(descriptor["typeName"].get<std::string>(), value, descriptor.value("isNullable", false),
                 descriptor.value("isSequence", false), 0);
}

// Compares the data set with the device's present state without writing. It returns one validation
// for each entry in scope, fills `steps` with the writes still needed and sets `refused` if any
// value would be turned down. Entries outside the target are skipped without a report.
Json Configuration::Validate(Control& control, const std::vector<Object>& objects, const Object& target,
                             const Json& dataSet, bool recurse, std::vector<Step>& steps, bool& refused)
{
    Json validations = Json::array();
    const Json usb = Call(control, kConverterOid, 1, 1, Json{{"id", Id(kConverterLevel, kUsbControlIndex)}});
    // Known off: a setting's write is refused now, as the serving core words it.
    const bool usbOff = usb.value("value", Json()) == false;
    // A disabled worker refuses its settings; the data set may enable it first.
    bool workerOn = Call(control, kConverterOid, 1, 1, Json{{"id", Id(2, 1)}}).value("value", Json()) != false;
    const auto converter =
        std::find_if(objects.begin(), objects.end(), [](const Object& o) { return o.oid == kConverterOid; });
    for (const Json& entry : dataSet["values"]) {
        if (converter == objects.end() || entry["path"] != Json(converter->path))
            continue;
        // What the data set says of 2p1 replaces the present reading, false as well as true, and
        // is gathered before any setting is judged, so the order of entries in the data set does
        // not matter.
        for (const Json& holder : entry["values"]) {
            if (holder["id"] == Id(2, 1) && holder["value"].is_boolean())
                workerOn = holder["value"].get<bool>();
        }
    }
    for (const Json& entry : dataSet["values"]) {
        const std::vector<std::string> path = entry["path"].get<std::vector<std::string>>();
        if (path != target.path && (!recurse || !Within(path, target.path)))
            continue;
        Json validation = Validation(path);
        const auto object =
            std::find_if(objects.begin(), objects.end(), [&](const Object& o) { return o.path == path; });
        if (object == objects.end()) {
            validation["status"] = kValidationNotFound;
            validation["statusMessage"] = "no object has the role path " + Joined(path);
            validations.push_back(std::move(validation));
            continue;
        }
        const Json descriptor = ClassDescriptor(control, object->classId);
        for (const Json& holder : entry["values"]) {
            // Rebuilt from its two numbers, so that extra members in the client's id cannot spoil
            // the comparisons below.
            const Json id = Id(holder["id"]["level"].get<int>(), holder["id"]["index"].get<int>());
            const Json* property = StatusIn(descriptor) == kOk ? FindProperty(descriptor["value"], id) : nullptr;
            std::string name;
            if (property)
                name = (*property)["name"].get<std::string>();
            else if (holder.contains("name") && holder["name"].is_string())
                name = holder["name"].get<std::string>();
            if (!property) {
                Fail(validation, kValidationFailed, Notice(id, name, kNoticeError, "the object has no such property"));
                refused = true;
                continue;
            }
            const Json& value = holder["value"];
            const Json now = Call(control, object->oid, 1, 1, Json{{"id", id}}).value("value", Json());
            // Comes before the read-only test and the other checks, so restoring an unchanged
            // backup gives neither notices nor writes.
            if (value == now)
                continue;  // nothing to write
            if ((*property)["isReadOnly"] == true) {
                validation["notices"].push_back(
                    Notice(id, name, kNoticeWarning, "read-only here: left as it is (" + now.dump() + ")"));
                continue;
            }
            // Whether the LED blinked when the backup was taken is no setting: a restore blinks nothing.
            if (object->oid == kIdentBeaconOid && id == Id(3, 1)) {
                validation["notices"].push_back(
                    Notice(id, name, kNoticeWarning, "identification is not configuration: left as it is"));
                continue;
            }
            // A value unknown when it was backed up (a setting of a converter not read yet).
            if (value.is_null() && (*property)["isNullable"] == true && (*property)["typeName"] != "NcString") {
                validation["notices"].push_back(
                    Notice(id, name, kNoticeWarning, "the data set does not know this value: left as it is"));
                continue;
            }
            const std::string wrong = CheckValue(control, *property, value);
            if (!wrong.empty()) {
                Fail(validation, kValidationFailed, Notice(id, name, kNoticeError, wrong));
                refused = true;
                continue;
            }
            if (!workerOn && DeviceSetting(object->oid, id)) {
                Fail(validation, kValidationFailed, Notice(id, name, kNoticeError, "the converter's worker is disabled"));
                refused = true;
                continue;
            }
            if (usbOff && DeviceSetting(object->oid, id)) {
                tarvo::device::SetOutcome disabled;
                disabled.kind = tarvo::device::SetKind::UsbDisabled;
                Fail(validation, kValidationFailed,
                     Notice(id, name, kNoticeError, tarvo::device::OutcomeMessage(disabled)));
                refused = true;
                continue;
            }
            // validations.size() is the index this object's validation will have once it is pushed
            // after the loop. Continue uses it to report a failed write at the right object, so
            // nothing may be pushed to the list in between.
            steps.push_back(Step{validations.size(), object->oid, id, value, name});
        }
        validations.push_back(std::move(validation));
    }
    return validations;
}

// Carries a waiting request on with the answer to its last write. Handle starts a restore here
// with a null result; Receive comes back with each deferred answer. A single Set or method call is
// answered straight away, while a restore goes on to its next step until one is deferred, one
// fails or none is left.
void Configuration::Continue(uint64_t session, Waiting& waiting, Json result)
{
    int converter = -1;
    Control* control = Find(waiting.device, &converter);
    if (!waiting.restore) {
        waiting.respond(Answer(result));
        if (control)
            m_hooks.changed(converter);
        return Finish(session);
    }
    // `result` answers the step at the back (none at the start).
    while (true) {
        if (!result.is_null()) {
            // A copy, because pop_back destroys the step and its name is still needed for the
            // notices.
            const Step step = waiting.steps.back();
            waiting.steps.pop_back();
            const int status = StatusIn(result);
            if (status != kOk) {
                Json& v = waiting.validations[step.validation];
                // Writes made before this one stay in place. With steps a, b, c and b refused by
                // the device, a is restored, b is reported with 500 if the status is kDeviceError,
                // and c is reported as not restored.
                Fail(v, status == kDeviceError ? kValidationDeviceError : kValidationFailed,
                     Notice(step.id, step.name, kNoticeError, result.value("errorMessage", std::string("refused"))));
                // Stopped here: what is left is not written, and says so.
                for (const Step& left : waiting.steps)
                    Fail(waiting.validations[left.validation], kValidationFailed,
                         Notice(left.id, left.name, kNoticeError,
                                "not restored: the restore stopped when " + step.name + " was refused"));
                waiting.steps.clear();
            }
            result = nullptr;
        }
        if (waiting.steps.empty())
            break;
        // The device was looked up again on entry and may have gone while the last write was
        // pending. The answer just handled still counts; only what is left is reported as not
        // restored.
        if (!control) {
            for (const Step& left : waiting.steps)
                Fail(waiting.validations[left.validation], kValidationFailed,
                     Notice(left.id, left.name, kNoticeError, "not restored: the converter went away"));
            waiting.steps.clear();
            break;
        }
        const Step& next = waiting.steps.back();
        bool deferred = false;
        // The step stays at the back during the write, since the next pass, or the next call after
        // a deferred answer, takes it from there. An immediate answer just goes round the loop.
        result = Call(*control, session, next.oid, 1, 2, Json{{"id", next.id}, {"value", next.value}}, deferred);
        if (deferred)
            return;  // the converter's job answers it
        if (result.is_null())
            result = Result(kDeviceError, "the model gave no answer");  // never taken as the start again
    }
    // The reply is 200 with kOk even after a failed step; how each object fared is in its
    // validation. The hook is told once for the whole restore, after the reply.
    waiting.respond(Answer(200, Json{{"status", kOk}, {"value", waiting.validations}}));
    if (control)
        m_hooks.changed(converter);
    Finish(session);
}

// Destroys the entry along with its `respond` and steps. Any reference to it is dead afterwards,
// which is why Continue does this last.
void Configuration::Finish(uint64_t session)
{
    m_waiting.erase(session);
}

// Takes the messages a Control sends later than its Handle call. False means that the session is
// not one of this API's and the message is for someone else; true means it is dealt with, even
// when it was dropped.
bool Configuration::Receive(const Message& message)
{
    if (message.session < kFirstSession)
        return false;
    // No entry means that nobody waits under this session any more, so the message is dropped.
    auto it = m_waiting.find(message.session);
    if (it == m_waiting.end())
        return true;
    const Json answer = Json::parse(message.text, nullptr, false);
    Json result;
    if (answer.is_object() && answer.value("messageType", -1) == kCommandResponse)
        result = answer["responses"][0]["result"];
    else if (answer.is_object() && answer.value("messageType", -1) == kError)
        result = Result(answer.value("status", kDeviceError), answer.value("errorMessage", std::string()));
    else
        return true;  // a notification: this API subscribes to nothing
    // Continue may erase the entry, so `it` is not to be used after this call.
    Continue(message.session, it->second, std::move(result));
    return true;
}

}  // namespace tarvo::nmos
