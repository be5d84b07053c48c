// SPDX-License-Identifier: GPL-3.0-or-later
// The Ember+ provider's decoder: bytes as a consumer would send them, through
// S101 framing into the Glow reader, and the same bytes straight to the Glow
// reader (for BER that framing would rarely let through).
#include "ember/glow.h"
#include "ember/s101.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
        if (ev.kind == tarvo::ember::s101::Event::Kind::Message)
            tarvo::ember::glow::DecodeRequests(ev.glow, limits, nullptr);
    }
    std::string why;
    if (const auto requests = tarvo::ember::glow::DecodeRequests(bytes, limits, &why)) {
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
