// SPDX-License-Identifier: GPL-3.0-or-later
// The converters' node numbers (1.N) by serial number, so that a number names
// the same converter across restarts and unplugs: a consumer that reconnects
// with the tree it had must never reach another converter through it. Pure:
// the provider reads and writes the table's text (ember/numbers_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarvo::ember {

class Numbers {
public:
    static constexpr std::size_t kMaxSerials = 1024;     // kept in the table; more get numbers for the run
    static constexpr std::size_t kMaxSerialBytes = 256;  // longer serials get numbers for the run
    static constexpr std::size_t kMaxText = 2 * 1024 * 1024;  // the table's text (serials escaped)
    static constexpr uint32_t kMaxNumber = 0x7FFFFFFF;   // consumers read element numbers as 32-bit signed

    struct Given {
        uint32_t number = 0;
        std::string runOnly;  // why the number lasts for this run only; "" when it is kept
    };

    // The number of a converter found: the one its serial had, or the next one
    // never given. `serial` "" for none; `shared` when another converter found has it too.
    // A number given for the run only is not given again while the table is kept.
    Given Give(const std::string& serial, bool shared);
    // The serial that holds `number` in the table, or null.
    const std::string* SerialOf(uint32_t number) const;

    // Whether the table changed since it was read or last written.
    bool Changed() const { return m_changed; }
    void Written() { m_changed = false; }

    std::string Text() const;
    // nullopt, with `why` set, for text that is not such a table or not whole.
    static std::optional<Numbers> Parse(std::string_view text, std::string* why);

private:
    uint32_t Next();

    std::map<std::string, uint32_t> m_bySerial;
    std::map<uint32_t, std::string> m_byNumber;
    std::set<uint32_t> m_given;  // this run's numbers
    uint64_t m_next = 1;         // never given yet, from here on
    bool m_changed = false;
};

}  // namespace tarvo::ember
