// SPDX-License-Identifier: GPL-3.0-or-later
#include "ember/tree.h"

#include "device/converter.h"
#include "device/versions.h"
#include "base/text.h"
#include "settings/settings.h"

#include <cstdint>
#include <cstdio>

namespace tarvo::ember {

namespace {

using glow::Element;
using glow::Value;
using tarvo::device::ConverterEvent;
using tarvo::device::Converters;
using tarvo::device::Reading;
using tarvo::settings::kSettings;

constexpr uint32_t kRootNumber = 1;
constexpr uint32_t kFirmwareNumber = 12;
constexpr uint32_t kUcomNumber = 13;
constexpr uint32_t kUsbControlNumber = 14;
constexpr uint32_t kWordNumber = 15;
constexpr uint32_t kIdentifyNumber = 16;

// Shown for a settings pattern that no entry of its list matches, as one more
// entry: consumers show an enumeration's value only through its entries. The
// '~' marks it as one that cannot be set, so that panels do not offer it.
constexpr const char* kUnlisted = "~(unlisted pattern)";

std::string PathText(const Path& path)
{
    std::string s;
    for (uint32_t n : path) {
        if (!s.empty())
            s += '.';
        s += std::to_string(n);
    }
    return s.empty() ? "(root)" : s;
}

bool StartsWith(const Path& path, const Path& prefix)
{
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Only the fields a GetDirectory asks for (its dirFieldMask); its children keep their numbers.
void KeepFields(Element& e, int64_t mask)
{
    if (mask == glow::kFieldsAll || mask == glow::kFieldsDefault || mask == glow::kFieldsSparse)
        return;
    // The tree's shape: what a consumer needs to name and walk the elements.
    const bool identifier = mask == glow::kFieldsIdentifier || mask == glow::kFieldsTree;
    const bool description = mask == glow::kFieldsDescription;
    const bool value = mask == glow::kFieldsValue;
    if (e.node) {
        glow::NodeContents kept;
        if (identifier)
            kept.identifier = e.node->identifier;
        if (description)
            kept.description = e.node->description;
        e.node = kept;
    } else if (e.parameter) {
        glow::ParameterContents kept;
        if (identifier)
            kept.identifier = e.parameter->identifier;
        if (description)
            kept.description = e.parameter->description;
        if (value)
            kept.value = e.parameter->value;
        e.parameter = kept;
    } else if (e.function) {
        glow::FunctionContents kept;
        if (identifier)
            kept.identifier = e.function->identifier;
        if (description)
            kept.description = e.function->description;
        e.function = kept;
    }
    for (Element& child : e.children)
        KeepFields(child, mask);
}

}  // namespace

Tree::Tree(TreeOptions options, Log log, Admit admit, Numbers numbers)
    : m_o(std::move(options)), m_log(std::move(log)), m_admit(std::move(admit)), m_numbers(std::move(numbers))
{
}

void Tree::Connect(ConsumerId consumer, std::string peer)
{
    m_consumers[consumer].peer = std::move(peer);
}

void Tree::Disconnect(ConsumerId consumer)
{
    m_consumers.erase(consumer);
    for (auto it = m_pending.begin(); it != m_pending.end();)
        it = it->second.consumer == consumer ? m_pending.erase(it) : std::next(it);
}

bool Tree::Followed() const
{
    for (const auto& [id, c] : m_consumers) {
        if (!c.interest.empty())
            return true;
    }
    return false;
}

// ------------------------------------------------------------ the elements

bool Tree::UsbEnabled(const State& c) const
{
    return c.online && c.reading.usb && tarvo::device::UsbCtrlEnabled(*c.reading.usb);
}

Element Tree::RootNode() const
{
    Element e;
    e.kind = Element::Kind::Node;
    e.path = {kRootNumber};
    e.node = glow::NodeContents{"tarvo", "Tarvo N3 A converters on " + m_o.host, std::nullopt, std::nullopt};
    return e;
}

Element Tree::ConverterNode(int, const State& c) const
{
    Element e;
    e.kind = Element::Kind::Node;
    e.path = {kRootNumber, c.number};
    e.node = glow::NodeContents{c.identifier, c.description, std::nullopt, c.online};
    return e;
}

Element Tree::Parameter(int, const State& c, uint32_t number, bool full) const
{
    Element e;
    e.kind = Element::Kind::Parameter;
    e.path = {kRootNumber, c.number, number};
    glow::ParameterContents p;
    // An offline converter's values are not sent: a consumer that sees a value
    // takes the converter for online again.
    const Reading none;
    const Reading& r = c.online ? c.reading : none;
    if (number >= 1 && number <= kSettings.size()) {
        const auto& s = kSettings[number - 1];
        if (full) {
            p.identifier = s.name;
            p.description = tarvo::text::WideToUtf8(s.label);
            p.type = glow::kTypeEnum;
            std::string entries;
            for (const SettingItem& row : s.rows())
                entries += tarvo::text::WideToUtf8(row.text) + "\n";
            p.enumeration = entries + kUnlisted;
        }
        p.access = UsbEnabled(c) && !m_o.readOnly ? glow::kAccessReadWrite : glow::kAccessRead;
        if (r.word)
            p.value = Value::Int(tarvo::settings::HasEntry(s, *r.word) ? FindSettingItem(s.items, s.count, *r.word)
                                                                        : s.count);
    } else {
        p.access = glow::kAccessRead;
        switch (number) {
        case kFirmwareNumber:
            if (full) {
                p.identifier = "firmware-version";
                p.description = "Firmware version";
                p.type = glow::kTypeString;
            }
            if (r.firmware)
                p.value = Value::Str(tarvo::text::WideToUtf8(tarvo::device::FirmwareVersion(*r.firmware)));
            break;
        case kUcomNumber:
            if (full) {
                p.identifier = "ucom-version";
                p.description = "uCOM version";
                p.type = glow::kTypeString;
            }
            if (r.ucom)
                p.value = Value::Str(tarvo::text::WideToUtf8(tarvo::device::UcomVersion(*r.ucom)));
            break;
        case kUsbControlNumber:
            if (full) {
                p.identifier = "usb-control";
                p.description = "USB control enabled (rotary switch 1 at 9)";
                p.type = glow::kTypeBoolean;
            }
            if (r.usb)
                p.value = Value::Bool(tarvo::device::UsbCtrlEnabled(*r.usb));
            break;
        case kWordNumber:
            // As text ("0x050499A9", as tarvonctl shows it): the common consumer
            // libraries read integers as 32-bit signed, so a word from 0x80000000 up
            // would reach them negative.
            if (full) {
                p.identifier = "settings-word";
                p.description = "Settings word";
                p.type = glow::kTypeString;
            }
            if (r.word) {
                char text[16];
                std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(*r.word));
                p.value = Value::Str(text);
            }
            break;
        }
    }
    e.parameter = p;
    return e;
}

Element Tree::IdentifyFunction(const State& c) const
{
    Element e;
    e.kind = Element::Kind::Function;
    e.path = {kRootNumber, c.number, kIdentifyNumber};
    glow::FunctionContents f;
    f.identifier = "identify";
    f.description = "Blink the identify LED for " + std::to_string(m_o.identify.count() / 1000) + " s";
    f.result = {{glow::kTypeBoolean, "success"}};
    e.function = f;
    return e;
}

std::vector<Element> Tree::ConverterChildren(int id, const State& c) const
{
    std::vector<Element> children;
    for (uint32_t k = 1; k <= kWordNumber; ++k)
        children.push_back(Parameter(id, c, k, true));
    children.push_back(IdentifyFunction(c));
    return children;
}

int Tree::ConverterOf(const Path& path) const
{
    if (path.size() < 2 || path[0] != kRootNumber)
        return -1;
    const auto at = m_atNumber.find(path[1]);
    if (at == m_atNumber.end())
        return -1;
    const auto it = m_state.find(at->second);
    return it != m_state.end() && it->second.shown ? at->second : -1;
}

bool Tree::Exists(const Path& path) const
{
    if (path.empty() || path == Path{kRootNumber})
        return true;
    if (ConverterOf(path) < 0 || path.size() > 3)
        return false;
    return path.size() == 2 || (path[2] >= 1 && path[2] <= kIdentifyNumber);
}

std::string Tree::IdentifierAt(const Path& path) const
{
    if (!Exists(path))
        return {};
    if (path.empty())
        return "";
    if (path.size() == 1)
        return *RootNode().node->identifier;
    const int id = ConverterOf(path);
    const State& c = m_state.at(id);
    if (path.size() == 2)
        return c.identifier;
    if (path[2] == kIdentifyNumber)
        return *IdentifyFunction(c).function->identifier;
    return *Parameter(id, c, path[2], true).parameter->identifier;
}

// ------------------------------------------------------------ sending

void Tree::Send(Output& out, ConsumerId consumer, const std::vector<Element>& elements) const
{
    out.messages.push_back(Message{consumer, glow::EncodeElements(elements, true)});
}

bool Tree::Hears(const Consumer& c, const Path& path)
{
    if (c.interest.count(path))
        return true;
    Path parent = path;
    parent.pop_back();
    return c.interest.count(parent) > 0;
}

void Tree::Broadcast(Output& out, const Element& e) const
{
    std::vector<uint8_t> bytes;
    for (const auto& [id, c] : m_consumers) {
        if (!Hears(c, e.path))
            continue;
        if (bytes.empty())
            bytes = glow::EncodeElements({e}, true);
        out.messages.push_back(Message{id, bytes});
    }
}

// ------------------------------------------------------------ converter events

void Tree::Converter(const ConverterEvent& ev, Output& out)
{
    if (ev.kind == ConverterEvent::Kind::Scanned) {
        m_scanned = true;
        return;
    }
    if (ev.kind == ConverterEvent::Kind::Online && !m_state.count(ev.id))
        m_unread.insert(ev.id);
    else if (ev.kind == ConverterEvent::Kind::Read || ev.kind == ConverterEvent::Kind::Offline)
        m_unread.erase(ev.id);
    const bool known = m_state.count(ev.id) > 0;
    State& c = m_state[ev.id];
    const State before = c;
    switch (ev.kind) {
    case ConverterEvent::Kind::Online:
        c.identifier = ev.identifier;
        c.description = ev.description;
        c.online = true;
        if (!known) {
            const Numbers::Given number = m_numbers.Give(ev.serial, ev.sharedSerial);
            c.number = number.number;
            m_atNumber[c.number] = ev.id;
            m_log("converter found: " + c.identifier + " (" + c.description + ") as " +
                  PathText({kRootNumber, c.number}) +
                  (number.runOnly.empty() ? "" : ", a number for this run only: " + number.runOnly));
            return;  // shown once read
        }
        m_log("converter back: " + c.identifier + " (" + c.description + ")");
        break;
    case ConverterEvent::Kind::Offline:
        c.online = false;
        m_log("converter gone: " + c.identifier);
        break;
    case ConverterEvent::Kind::Read:
    case ConverterEvent::Kind::Written:
        // What could not be read keeps its last value.
        if (ev.reading.firmware)
            c.reading.firmware = ev.reading.firmware;
        if (ev.reading.ucom)
            c.reading.ucom = ev.reading.ucom;
        if (ev.reading.usb)
            c.reading.usb = ev.reading.usb;
        if (ev.reading.word)
            c.reading.word = ev.reading.word;
        break;
    case ConverterEvent::Kind::Identified:
    case ConverterEvent::Kind::Blinking:
    case ConverterEvent::Kind::Scanned:
        break;
    }
    if (!c.shown) {
        if (ev.kind != ConverterEvent::Kind::Read || !c.online)
            return;
        // A converter found later is announced with its contents, and with its
        // values at hand, to those who listed the converters.
        c.shown = true;
        Broadcast(out, ConverterNode(ev.id, c));
        return;
    }
    if (before.online != c.online)
        Broadcast(out, ConverterNode(ev.id, c));
    if (c.online) {
        // Back online: every value again, as none was sent while it was away.
        for (uint32_t k = 1; k <= kWordNumber; ++k) {
            const Element now = Parameter(ev.id, c, k, false), was = Parameter(ev.id, before, k, false);
            if (!before.online || now.parameter->value != was.parameter->value ||
                now.parameter->access != was.parameter->access)
                Broadcast(out, now);
        }
    }

    if (ev.kind != ConverterEvent::Kind::Written && ev.kind != ConverterEvent::Kind::Identified)
        return;
    auto p = m_pending.find(ev.ticket);
    if (p == m_pending.end())
        return;
    const Pending job = p->second;
    m_pending.erase(p);
    if (!ev.ok)
        m_log((ev.kind == ConverterEvent::Kind::Written ? "set " : "identify ") + c.identifier + " " +
              PathText(job.path) + " failed: " + ev.reason +
              (ev.kind == ConverterEvent::Kind::Written ? "; answered with the converter's value" : ""));
    Answer(job, ev.id, ev.ok, out);
}

void Tree::Answer(const Pending& job, int id, bool ok, Output& out)
{
    if (!m_consumers.count(job.consumer))
        return;
    if (job.invoke)
        out.messages.push_back(
            Message{job.consumer, glow::EncodeInvocationResult(job.invocationId, ok, {Value::Bool(ok)})});
    else
        Send(out, job.consumer, {Parameter(id, m_state.at(id), job.path.back(), false)});
}

// ------------------------------------------------------------ requests

void Tree::Request(ConsumerId id, const glow::Request& r, Output& out)
{
    auto it = m_consumers.find(id);
    if (it == m_consumers.end())
        return;
    Consumer& consumer = it->second;
    using K = glow::Request::Kind;
    switch (r.kind) {
    case K::GetDirectory:
        return GetDirectory(id, consumer, r, out);
    case K::Subscribe:
        if (Exists(r.path))
            Follow(consumer, r.path);
        return;
    case K::Unsubscribe:
        // A node's unsubscribe ends what was followed beneath it too.
        for (auto p = consumer.interest.begin(); p != consumer.interest.end();)
            p = StartsWith(*p, r.path) ? consumer.interest.erase(p) : std::next(p);
        return;
    case K::SetValue:
        return SetValue(id, consumer, r, out);
    case K::Invoke:
        return Invoke(id, consumer, r, out);
    }
}

void Tree::Follow(Consumer& consumer, const Path& path)
{
    if (consumer.interest.size() < m_o.maxSubscriptions || consumer.interest.count(path)) {
        consumer.interest.insert(path);
        return;
    }
    // What it asks is still answered; only later changes there pass it by.
    if (!consumer.full)
        m_log(consumer.peer + " follows " + std::to_string(m_o.maxSubscriptions) +
              " paths, as many as one consumer may: changes of " + PathText(path) +
              " and of other paths it asks for from now on do not reach it; it sees them when it asks again");
    consumer.full = true;
}

void Tree::NotHere(const Consumer& consumer, const Path& path, const char* what)
{
    if (path.size() < 2 || path[0] != kRootNumber)
        return;
    const std::string* serial = m_numbers.SerialOf(path[1]);
    if (!serial && !m_atNumber.count(path[1]))
        return;
    m_log(std::string("refused ") + what + " of " + PathText(path) + " from " + consumer.peer + ": the converter " +
          (serial ? tarvo::text::Printable(*serial) + " " : std::string()) + "that has number " +
          PathText({kRootNumber, path[1]}) + " is not here");
}

void Tree::GetDirectory(ConsumerId id, Consumer& consumer, const glow::Request& r, Output& out)
{
    const Path& path = r.path;
    if (!Exists(path)) {
        // Nothing there: an empty root, so that the consumer is not left waiting.
        Send(out, id, {});
        return;
    }
    Follow(consumer, path);
    const int64_t mask = r.fieldMask.value_or(glow::kFieldsDefault);
    const auto send = [&](std::vector<Element> elements) {
        for (Element& e : elements)
            KeepFields(e, mask);
        Send(out, id, elements);
    };
    std::vector<Element> children;
    if (path.empty()) {
        Element root = RootNode();
        KeepFields(root, mask);
        out.messages.push_back(Message{id, glow::EncodeElements({root}, false)});
        return;
    }
    if (path == Path{kRootNumber}) {
        for (const auto& [number, cid] : m_atNumber) {  // in the order of their numbers
            if (const State& c = m_state.at(cid); c.shown)
                children.push_back(ConverterNode(cid, c));
        }
    } else {
        const int cid = ConverterOf(path);
        const State& c = m_state.at(cid);
        if (path.size() == 3 && path[2] != kIdentifyNumber)
            return send({Parameter(cid, c, path[2], true)});
        if (path.size() == 3) {
            // Asked for as an element it holds, a function is answered as a node
            // is: with its children collection (empty), which such a consumer waits for.
            Element f = IdentifyFunction(c);
            f.hasChildren = r.qualified && r.cached;
            return send({f});
        }
        children = ConverterChildren(cid, c);
    }
    // Two ways of asking meet two ways of matching the answer. A consumer that
    // sends the element it holds with the command (its cached contents) looks
    // for that element in the answer, with its children: without it a repeated
    // request, whose children it has already, would never be answered. One that
    // sends a bare path or nested numbers looks for the children at the root of
    // the answer, and would take the node in it for a new child of itself and
    // ask again without end.
    if (!r.qualified || (!r.cached && !children.empty()))
        return send(children);
    Element node = path.size() == 1 ? RootNode() : ConverterNode(ConverterOf(path), m_state.at(ConverterOf(path)));
    node.hasChildren = true;
    node.children = std::move(children);
    send({node});
}

void Tree::RefuseSet(Output& out, ConsumerId consumer, int id, const Path& path, const std::string& why)
{
    const State& c = m_state.at(id);
    m_log("refused a set of " + c.identifier + " " + PathText(path) + " from " + m_consumers.at(consumer).peer +
          ": " + why);
    Send(out, consumer, {Parameter(id, c, path.back(), false)});
}

void Tree::SetValue(ConsumerId cid, Consumer& consumer, const glow::Request& r, Output& out)
{
    const int id = ConverterOf(r.path);
    if (id < 0 || r.path.size() != 3 || r.path[2] < 1 || r.path[2] > kWordNumber) {
        if (id < 0)
            NotHere(consumer, r.path, "a set");
        Send(out, cid, {});  // nothing there to set
        return;
    }
    const uint32_t k = r.path[2];
    if (k > kSettings.size())
        return RefuseSet(out, cid, id, r.path, "the parameter is read-only");
    if (m_o.readOnly)
        return RefuseSet(out, cid, id, r.path, "the provider runs --read-only");
    const auto& s = kSettings[k - 1];
    if (r.value.type != Value::Type::Integer || r.value.integer < 0 || r.value.integer > INT32_MAX)
        return RefuseSet(out, cid, id, r.path, "not an entry of " + std::string(s.name));
    const tarvo::device::Admission a = m_admit.set(id, k - 1, static_cast<int>(r.value.integer), cid);
    if (!a)
        return RefuseSet(out, cid, id, r.path, a.text);
    m_pending[a.ticket] = Pending{cid, r.path};
}

void Tree::Invoke(ConsumerId cid, Consumer& consumer, const glow::Request& r, Output& out)
{
    // Its result could name no invocation: a result for id 0 would answer another one.
    if (!r.invocationId) {
        m_log("refused an invoke of " + PathText(r.path) + " from " + consumer.peer + ": it has no invocation id");
        return;
    }
    const int64_t invocation = *r.invocationId;
    const int id = ConverterOf(r.path);
    const auto fail = [&](const std::string& why) {
        if (!why.empty())
            m_log("refused an identify of " + m_state.at(id).identifier + " from " + consumer.peer + ": " + why);
        out.messages.push_back(Message{cid, glow::EncodeInvocationResult(invocation, false, {Value::Bool(false)})});
    };
    if (id < 0)
        NotHere(consumer, r.path, "an identify");
    if (id < 0 || r.path.size() != 3 || r.path[2] != kIdentifyNumber)
        return fail("");
    // Identify writes the LED register: a change like any set.
    if (m_o.readOnly)
        return fail("the provider runs --read-only");
    const tarvo::device::Admission a = m_admit.identify(id, cid);
    if (!a)
        return fail(a.text);
    m_pending[a.ticket] = Pending{cid, r.path, true, invocation};
}

}  // namespace tarvo::ember
