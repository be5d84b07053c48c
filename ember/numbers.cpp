// SPDX-License-Identifier: GPL-3.0-or-later
#include "ember/numbers.h"

#include <nlohmann/json.hpp>

namespace tarvo::ember {

namespace {

// Gives each converter a number tied to its serial number and turns the table of those pairs into
// JSON text and back. Give looks the serial up first and takes a fresh number from Next when the
// table has none it can use. Two maps hold the same pairs in both directions, a set holds the
// numbers given out in this run, and a counter stays above every number in the table. Parse
// refuses text that breaks these rules.
constexpr const char* kFormat = "tarvo-ember converter numbers";
constexpr int kVersion = 1;

// The table's text is JSON, which holds only whole UTF-8.
bool WholeUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4 is 0xE, so 3. A
        // stray continuation byte such as 0x80 gives 0 and is refused.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2)
                return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

uint32_t Numbers::Next()
{
    // Set even for a number that lasts for this run only: the raised counter has to be saved, or a
    // restart could give the number to another converter.
    m_changed = true;
    if (m_next <= kMaxNumber)
        return static_cast<uint32_t>(m_next++);
    // Every number has been given once (about two thousand million restarts):
    // the lowest that no converter holds now or in the table.
    uint32_t n = 1;
    while (m_byNumber.count(n) || m_given.count(n))
        ++n;
    return n;
}

Numbers::Given Numbers::Give(const std::string& serial, bool shared)
{
    Given g;
    if (serial.empty())
        g.runOnly = "it has no serial number";
    else if (shared)
        g.runOnly = "another converter has the same serial number";
    else if (serial.size() > kMaxSerialBytes || !WholeUtf8(serial))
        g.runOnly = "its serial number is too long or not text";
    if (g.runOnly.empty()) {
        if (const auto it = m_bySerial.find(serial); it != m_bySerial.end() && !m_given.count(it->second)) {
            g.number = it->second;
            m_given.insert(g.number);
            return g;
        }
        // The serial is in the table, but its number is already out in this run. With A at 3 and
        // the counter at 5, a second Give for A returns 5, and the table keeps 3.
        if (m_bySerial.count(serial))
            g.runOnly = "its number is taken by a converter with the same serial number";
        else if (m_bySerial.size() >= kMaxSerials)
            g.runOnly = "the table of numbers holds " + std::to_string(kMaxSerials) + " serial numbers already";
    }
    g.number = Next();
    m_given.insert(g.number);
    if (g.runOnly.empty()) {
        m_bySerial[serial] = g.number;
        m_byNumber[g.number] = serial;
    }
    return g;
}

const std::string* Numbers::SerialOf(uint32_t number) const
{
    const auto it = m_byNumber.find(number);
    return it == m_byNumber.end() ? nullptr : &it->second;
}

std::string Numbers::Text() const
{
    nlohmann::ordered_json converters = nlohmann::ordered_json::object();
    // Walked by number, and ordered_json keeps that order, so the text lists the converters by
    // number, not by serial.
    for (const auto& [number, serial] : m_byNumber)
        converters[serial] = number;
    nlohmann::ordered_json j = {{"format", kFormat}, {"version", kVersion}, {"next", m_next},
                                {"converters", converters}};
    return j.dump(1) + "\n";
}

std::optional<Numbers> Numbers::Parse(std::string_view text, std::string* why)
{
    const auto fail = [why](std::string reason) -> std::optional<Numbers> {
        *why = std::move(reason);
        return std::nullopt;
    };
    if (text.size() > kMaxText)
        return fail("longer than " + std::to_string(kMaxText) + " bytes");
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded())
        return fail("not JSON (cut short or damaged)");
    if (!j.is_object() || !j.contains("format") || j["format"] != kFormat)
        return fail("not a table of converter numbers");
    if (!j.contains("version") || j["version"] != kVersion)
        return fail("a table of another version than " + std::to_string(kVersion));
    // The type is checked before get, which throws on a wrong one. 2147483648 is accepted: it
    // means that no fresh number is left.
    if (!j.contains("next") || !j["next"].is_number_unsigned() || j["next"].get<uint64_t>() < 1 ||
        j["next"].get<uint64_t>() > uint64_t{kMaxNumber} + 1)
        return fail("\"next\" is not a number from 1 to " + std::to_string(uint64_t{kMaxNumber} + 1));
    if (!j.contains("converters") || !j["converters"].is_object())
        return fail("\"converters\" is not an object");
    if (j["converters"].size() > kMaxSerials)
        return fail("more than " + std::to_string(kMaxSerials) + " serial numbers");
    Numbers n;
    n.m_next = j["next"].get<uint64_t>();
    for (const auto& [serial, number] : j["converters"].items()) {
        if (serial.empty() || serial.size() > kMaxSerialBytes)
            return fail("a serial number that is empty or too long");
        // Next would give out a number at or above "next" a second time. With "next" 5, the
        // numbers 1 to 4 pass and 5 is refused.
        if (!number.is_number_unsigned() || number.get<uint64_t>() < 1 || number.get<uint64_t>() >= n.m_next)
            return fail("the number of " + serial + " is not one that was given (1 to \"next\" - 1)");
        const auto k = static_cast<uint32_t>(number.get<uint64_t>());
        if (!n.m_byNumber.emplace(k, serial).second)
            return fail("two serial numbers hold number " + std::to_string(k));
        n.m_bySerial[serial] = k;
    }
    return n;
}

}  // namespace tarvo::ember
