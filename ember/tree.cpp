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
// entry: consumers show an enumeration's value only through its entries.
constexpr const char* kUnlisted = "(unlisted pattern)";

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

}  // namespace

Tree::Tree(TreeOptions options, Log log, Admit admit)
    : m_o(std::move(options)), m_log(std::move(log)), m_admit(std::move(admit))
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

Element Tree::ConverterNode(int id, const State& c) const
{
    Element e;
    e.kind = Element::Kind::Node;
    e.path = {kRootNumber, static_cast<uint32_t>(id + 1)};
    e.node = glow::NodeContents{c.identifier, c.description, std::nullopt, c.online};
    return e;
}

Element Tree::Parameter(int id, const State& c, uint32_t number, bool full) const
{
    Element e;
    e.kind = Element::Kind::Parameter;
    e.path = {kRootNumber, static_cast<uint32_t>(id + 1), number};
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

Element Tree::IdentifyFunction(int id) const
{
    Element e;
    e.kind = Element::Kind::Function;
    e.path = {kRootNumber, static_cast<uint32_t>(id + 1), kIdentifyNumber};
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
    children.push_back(IdentifyFunction(id));
    return children;
}

int Tree::ConverterOf(const Path& path) const
{
    // Compared before any conversion: a path number may be any 32-bit value.
    if (path.size() < 2 || path[0] != kRootNumber || path[1] == 0 || path[1] > Converters::kMaxConverters)
        return -1;
    const int id = static_cast<int>(path[1]) - 1;
    const auto it = m_state.find(id);
    return it != m_state.end() && it->second.shown ? id : -1;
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
        return *IdentifyFunction(id).function->identifier;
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
        m_log(std::string(known ? "converter back: " : "converter found: ") + c.identifier + " (" + c.description +
              ")");
        if (!known)
            return;  // shown once read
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
        return GetDirectory(id, consumer, r.path, r.qualified, out);
    case K::Subscribe:
        if (!Exists(r.path))
            return;
        if (consumer.interest.size() >= m_o.maxSubscriptions && !consumer.interest.count(r.path)) {
            m_log("refused a subscribe from " + consumer.peer + ": it already follows " +
                  std::to_string(m_o.maxSubscriptions) + " paths");
            return;
        }
        consumer.interest.insert(r.path);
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

void Tree::GetDirectory(ConsumerId id, Consumer& consumer, const Path& path, bool qualified, Output& out)
{
    if (!Exists(path)) {
        // Nothing there: an empty root, so that the consumer is not left waiting.
        Send(out, id, {});
        return;
    }
    if (consumer.interest.size() < m_o.maxSubscriptions)
        consumer.interest.insert(path);
    // A node's children go as qualified elements at the root of the answer, the
    // node itself left out: a consumer that looks for the node in the answer
    // would take it for a new child and ask again.
    if (path.empty()) {
        out.messages.push_back(Message{id, glow::EncodeElements({RootNode()}, false)});
    } else if (path == Path{kRootNumber}) {
        std::vector<Element> children;
        for (const auto& [cid, c] : m_state) {
            if (c.shown)
                children.push_back(ConverterNode(cid, c));
        }
        if (children.empty() && qualified) {
            // No converter yet. A consumer that asks by a qualified path waits for
            // the node with a children collection, here an empty one; one that asks
            // by nested numbers would take the node for a new child of its own.
            Element e = RootNode();
            e.node.reset();
            e.hasChildren = true;
            children.push_back(e);
        }
        Send(out, id, children);
    } else {
        const int cid = ConverterOf(path);
        const State& c = m_state.at(cid);
        if (path.size() == 2)
            Send(out, id, ConverterChildren(cid, c));
        else if (path[2] == kIdentifyNumber)
            Send(out, id, {IdentifyFunction(cid)});
        else
            Send(out, id, {Parameter(cid, c, path[2], true)});
    }
}

void Tree::RefuseSet(Output& out, ConsumerId consumer, int id, const Path& path, const std::string& why)
{
    const State& c = m_state.at(id);
    m_log("refused a set of " + c.identifier + " " + PathText(path) + " from " + m_consumers.at(consumer).peer +
          ": " + why);
    Send(out, consumer, {Parameter(id, c, path.back(), false)});
}

void Tree::SetValue(ConsumerId cid, Consumer&, const glow::Request& r, Output& out)
{
    const int id = ConverterOf(r.path);
    if (id < 0 || r.path.size() != 3 || r.path[2] < 1 || r.path[2] > kWordNumber) {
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
    const int64_t invocation = r.invocationId.value_or(0);
    const int id = ConverterOf(r.path);
    const auto fail = [&](const std::string& why) {
        if (!why.empty())
            m_log("refused an identify of " + m_state.at(id).identifier + " from " + consumer.peer + ": " + why);
        out.messages.push_back(Message{cid, glow::EncodeInvocationResult(invocation, false, {Value::Bool(false)})});
    };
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
