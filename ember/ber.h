// SPDX-License-Identifier: GPL-3.0-or-later
// ASN.1 BER as the Glow types use it: a writer of definite-length encodings and
// a reader that parses a whole message into a bounded tree of TLVs. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::ember::ber {

// Identifier octets: class and constructed bits of the first octet.
enum Class : uint8_t { kUniversal = 0x00, kApplication = 0x40, kContext = 0x80, kPrivate = 0xC0 };

struct Tag {
    uint8_t cls = kUniversal;
    bool constructed = false;
    uint32_t number = 0;
    bool operator==(const Tag&) const = default;
};

// Universal tag numbers the Glow types use.
enum Universal : uint32_t {
    kBoolean = 1,
    kInteger = 2,
    kOctetString = 4,
    kNull = 5,
    kReal = 9,
    kUtf8String = 12,
    kRelativeOid = 13,
    kSequence = 16,
    kSet = 17,
};

constexpr Tag App(uint32_t n) { return {kApplication, true, n}; }
constexpr Tag Ctx(uint32_t n) { return {kContext, true, n}; }
constexpr Tag Univ(uint32_t n, bool constructed = false) { return {kUniversal, constructed, n}; }

// ------------------------------------------------------------ writing

// Appends encodings to one buffer; Begin/End wrap constructed values (their
// length is filled in by End, in the shortest definite form).
class Writer {
public:
    void Begin(Tag tag);
    void End();
    void Integer(int64_t value);
    void Boolean(bool value);
    void Utf8(std::string_view text);
    void RelativeOid(std::span<const uint32_t> ids);
    void Null();
    // A context tag [n] wrapping one universal value (Glow tags explicitly).
    void CtxInteger(uint32_t n, int64_t value);
    void CtxBoolean(uint32_t n, bool value);
    void CtxUtf8(uint32_t n, std::string_view text);

    const std::vector<uint8_t>& Bytes() const { return m_out; }
    std::vector<uint8_t> Take() { return std::move(m_out); }

private:
    void Identifier(Tag tag);
    void Primitive(Tag tag, std::span<const uint8_t> content);
    std::vector<uint8_t> m_out;
    std::vector<std::size_t> m_open;  // where each open value's content starts
};

// ------------------------------------------------------------ reading

// One TLV of a parsed message. Children index into the same Tree.
struct Node {
    Tag tag;
    std::size_t offset = 0, length = 0;  // the content within the message (primitive values)
    std::vector<std::size_t> children;
};

struct Limits {
    std::size_t maxDepth = 32;      // nested constructed values
    std::size_t maxNodes = 20000;   // TLVs in one message
};

struct Tree {
    std::vector<Node> nodes;        // nodes[0..roots) are not special: see roots
    std::vector<std::size_t> roots;
    std::span<const uint8_t> data;  // the message, which must outlive the tree
};

// Parses every TLV of `data` (definite and indefinite lengths). nullopt with
// `error` set for anything malformed, too deep or too large.
std::optional<Tree> Parse(std::span<const uint8_t> data, const Limits& limits, std::string* error);

// Primitive contents. False for a value of the wrong size or form.
bool ReadInteger(std::span<const uint8_t> content, int64_t& value);
bool ReadBoolean(std::span<const uint8_t> content, bool& value);
bool ReadRelativeOid(std::span<const uint8_t> content, std::vector<uint32_t>& ids);
// The value of a REAL in the binary and special forms (decimal forms are refused).
bool ReadReal(std::span<const uint8_t> content, double& value);

}  // namespace tarvo::ember::ber
