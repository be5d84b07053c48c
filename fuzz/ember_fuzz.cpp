// SPDX-License-Identifier: GPL-3.0-or-later
// The Ember+ provider's decoder and request handling: bytes as a consumer would
// send them, through S101 framing into the Glow reader, and the same bytes
// straight to the Glow reader (for BER that framing would rarely let through);
// every request read is then handled by the tree, its sets and identifies
// admitted or refused, and the admitted ones answered.
#include "ember/glow.h"
#include "ember/s101.h"
#include "ember/tree.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using tarvo::device::ConverterEvent;

ConverterEvent Event(ConverterEvent::Kind kind, int id, uint32_t word = 0, uint8_t usb = 0x09)
{
    ConverterEvent ev;
    ev.kind = kind;
    ev.id = id;
    ev.identifier = "C" + std::to_string(id);
    ev.description = "fuzzed";
    if (kind == ConverterEvent::Kind::Read)
        ev.reading = tarvo::device::Reading{0x01020300, 1002003, word, usb};
    return ev;
}

// Three converters: one as usual, one with USB control off and an odd word, one gone.
void Handle(const std::vector<tarvo::ember::glow::Request>& requests, bool readOnly)
{
    using tarvo::ember::Tree;
    tarvo::ember::TreeOptions o;
    o.readOnly = readOnly;
    o.maxSubscriptions = 8;
    struct Asked {
        bool identify;
        int converter;
        uint64_t ticket;
    };
    std::vector<Asked> asked;
    uint64_t ticket = 1;
    // Every third refused, as a full queue or a switch turned away would.
    const auto admit = [&](bool identify, int converter) {
        const uint64_t t = ticket++;
        if (t % 3 == 0)
            return tarvo::device::Admission{0, tarvo::device::WorkKind::QueueFull, "fuzzed refusal"};
        asked.push_back(Asked{identify, converter, t});
        return tarvo::device::Admission{t, tarvo::device::WorkKind::Done, {}};
    };
    Tree tree(o, [](const std::string&) {},
              tarvo::ember::Admit{[&](int c, std::size_t, int, uint64_t) { return admit(false, c); },
                                  [&](int c, uint64_t) { return admit(true, c); }});
    Tree::Output out;
    tree.Connect(1, "one");
    tree.Connect(2, "two");
    for (int id = 0; id < 3; ++id)
        tree.Converter(Event(ConverterEvent::Kind::Online, id), out);
    tree.Converter(Event(ConverterEvent::Kind::Read, 0, 0x050499A9), out);
    tree.Converter(Event(ConverterEvent::Kind::Read, 1, 0xFFFFFFFF, 0x00), out);
    tree.Converter(Event(ConverterEvent::Kind::Offline, 2), out);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        tree.Request(1 + (i & 1), requests[i], out);
        for (const Asked& job : asked) {
            ConverterEvent done = Event(job.identify ? ConverterEvent::Kind::Identified : ConverterEvent::Kind::Written,
                                        job.converter, static_cast<uint32_t>(job.ticket * 2654435761u));
            done.ok = job.ticket & 1;
            done.ticket = job.ticket;
            tree.Converter(done, out);
        }
        asked.clear();
        if (i == requests.size() / 2)
            tree.Disconnect(2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    const tarvo::ember::ber::Limits limits{32, 20000};
    // Small bounds, so that the size checks are met often.
    tarvo::ember::s101::Decoder decoder(4096, 8192);
    std::vector<tarvo::ember::s101::Event> events;
    // In two feeds: a frame cut anywhere must decode as if whole.
    decoder.Feed(bytes.first(size / 2), events);
    decoder.Feed(bytes.subspan(size / 2), events);
    for (const auto& ev : events) {
        if (ev.kind == tarvo::ember::s101::Event::Kind::Message) {
            if (const auto requests = tarvo::ember::glow::DecodeRequests(ev.glow, limits, nullptr))
                Handle(*requests, size % 2 == 1);
        }
    }
    std::string why;
    if (const auto requests = tarvo::ember::glow::DecodeRequests(bytes, limits, &why)) {
        Handle(*requests, size % 2 == 1);
        // What was read can be answered: encode each path back as an element.
        std::vector<tarvo::ember::glow::Element> answer;
        for (const auto& r : *requests) {
            tarvo::ember::glow::Element e;
            e.path = r.path;
            e.kind = tarvo::ember::glow::Element::Kind::Parameter;
            tarvo::ember::glow::ParameterContents p;
            p.value = r.value;
            e.parameter = p;
            answer.push_back(e);
        }
        tarvo::ember::glow::EncodeElements(answer, true);
    }
    return 0;
}
