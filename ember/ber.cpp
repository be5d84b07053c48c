// SPDX-License-Identifier: GPL-3.0-or-later
#include "ember/ber.h"

#include <cmath>
#include <limits>

namespace tarvo::ember::ber {

// ------------------------------------------------------------ writing

void Writer::Identifier(Tag tag)
{
    const uint8_t first = static_cast<uint8_t>(tag.cls | (tag.constructed ? 0x20 : 0x00));
    if (tag.number < 31) {
        m_out.push_back(static_cast<uint8_t>(first | tag.number));
        return;
    }
    m_out.push_back(static_cast<uint8_t>(first | 0x1F));
    uint8_t groups[5];
    int n = 0;
    uint32_t v = tag.number;
    do {
        groups[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n-- > 0)
        m_out.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0x00)));
}

namespace {

void AppendLength(std::vector<uint8_t>& out, std::size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    uint8_t bytes[8];
    int n = 0;
    while (length) {
        bytes[n++] = static_cast<uint8_t>(length & 0xFF);
        length >>= 8;
    }
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n-- > 0)
        out.push_back(bytes[n]);
}

}  // namespace

void Writer::Primitive(Tag tag, std::span<const uint8_t> content)
{
    Identifier(tag);
    AppendLength(m_out, content.size());
    m_out.insert(m_out.end(), content.begin(), content.end());
}

void Writer::Begin(Tag tag)
{
    Identifier(tag);
    m_open.push_back(m_out.size());
}

void Writer::End()
{
    const std::size_t start = m_open.back();
    m_open.pop_back();
    std::vector<uint8_t> length;
    AppendLength(length, m_out.size() - start);
    m_out.insert(m_out.begin() + static_cast<std::ptrdiff_t>(start), length.begin(), length.end());
}

void Writer::Integer(int64_t value)
{
    // Two's complement, big-endian, shortest: drop leading octets that only repeat the sign.
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
    int first = 0;
    while (first < 7 && ((bytes[first] == 0x00 && !(bytes[first + 1] & 0x80)) ||
                         (bytes[first] == 0xFF && (bytes[first + 1] & 0x80))))
        ++first;
    Primitive(Univ(kInteger), std::span<const uint8_t>(bytes + first, static_cast<std::size_t>(8 - first)));
}

void Writer::Boolean(bool value)
{
    const uint8_t b = value ? 0xFF : 0x00;
    Primitive(Univ(kBoolean), std::span<const uint8_t>(&b, 1));
}

void Writer::Utf8(std::string_view text)
{
    Primitive(Univ(kUtf8String),
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Writer::RelativeOid(std::span<const uint32_t> ids)
{
    std::vector<uint8_t> content;
    for (uint32_t id : ids) {
        uint8_t groups[5];
        int n = 0;
        do {
            groups[n++] = static_cast<uint8_t>(id & 0x7F);
            id >>= 7;
        } while (id);
        while (n-- > 0)
            content.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0x00)));
    }
    Primitive(Univ(kRelativeOid), content);
}

void Writer::Null()
{
    Primitive(Univ(kNull), {});
}

void Writer::CtxInteger(uint32_t n, int64_t value)
{
    Begin(Ctx(n));
    Integer(value);
    End();
}

void Writer::CtxBoolean(uint32_t n, bool value)
{
    Begin(Ctx(n));
    Boolean(value);
    End();
}

void Writer::CtxUtf8(uint32_t n, std::string_view text)
{
    Begin(Ctx(n));
    Utf8(text);
    End();
}

// ------------------------------------------------------------ reading

namespace {

class Parser {
public:
    Parser(std::span<const uint8_t> data, const Limits& limits, Tree& tree, std::string& error)
        : m_data(data), m_limits(limits), m_tree(tree), m_error(error)
    {
    }

    // Parses values from `pos` up to `end` (or, for indefinite contents, up to
    // the end-of-contents octets, after which `pos` stands). Appends their
    // indices to `into`.
    bool Values(std::size_t& pos, std::size_t end, bool indefinite, std::size_t depth,
                std::vector<std::size_t>& into)
    {
        for (;;) {
            if (indefinite) {
                if (pos + 2 > end)
                    return Fail("missing end of contents");
                if (m_data[pos] == 0 && m_data[pos + 1] == 0) {
                    pos += 2;
                    return true;
                }
            } else if (pos == end) {
                return true;
            }
            std::size_t index;
            if (!Value(pos, end, depth, index))
                return false;
            into.push_back(index);
        }
    }

private:
    bool Fail(const char* why)
    {
        m_error = why;
        return false;
    }

    bool Value(std::size_t& pos, std::size_t end, std::size_t depth, std::size_t& index)
    {
        if (m_tree.nodes.size() >= m_limits.maxNodes)
            return Fail("too many values");
        if (pos >= end)
            return Fail("truncated identifier");
        Tag tag;
        const uint8_t first = m_data[pos++];
        tag.cls = first & 0xC0;
        tag.constructed = first & 0x20;
        tag.number = first & 0x1F;
        if (tag.number == 0x1F) {
            uint32_t n = 0;
            for (int i = 0;; ++i) {
                if (pos >= end)
                    return Fail("truncated tag number");
                if (i == 4)
                    return Fail("tag number too large");
                const uint8_t b = m_data[pos++];
                n = n << 7 | (b & 0x7F);
                if (!(b & 0x80))
                    break;
            }
            tag.number = n;
        }
        if (pos >= end)
            return Fail("truncated length");
        const uint8_t l = m_data[pos++];
        bool indefinite = false;
        std::size_t length = 0;
        if (l == 0x80) {
            if (!tag.constructed)
                return Fail("indefinite length on a primitive value");
            indefinite = true;
        } else if (l & 0x80) {
            const int n = l & 0x7F;
            if (n > 4)
                return Fail("length too large");
            for (int i = 0; i < n; ++i) {
                if (pos >= end)
                    return Fail("truncated length");
                length = length << 8 | m_data[pos++];
            }
        } else {
            length = l;
        }
        if (!indefinite && length > end - pos)
            return Fail("value longer than its container");

        index = m_tree.nodes.size();
        m_tree.nodes.push_back(Node{tag, pos, indefinite ? 0 : length, {}});
        if (!tag.constructed) {
            pos += length;
            return true;
        }
        if (depth + 1 > m_limits.maxDepth)
            return Fail("nested too deeply");
        std::vector<std::size_t> children;
        const std::size_t contentEnd = indefinite ? end : pos + length;
        const std::size_t start = pos;
        if (!Values(pos, contentEnd, indefinite, depth + 1, children))
            return false;
        m_tree.nodes[index].children = std::move(children);
        m_tree.nodes[index].length = pos - start;
        return true;
    }

    std::span<const uint8_t> m_data;
    const Limits& m_limits;
    Tree& m_tree;
    std::string& m_error;
};

}  // namespace

std::optional<Tree> Parse(std::span<const uint8_t> data, const Limits& limits, std::string* error)
{
    Tree tree;
    tree.data = data;
    std::string why;
    Parser parser(data, limits, tree, why);
    std::size_t pos = 0;
    if (!parser.Values(pos, data.size(), false, 0, tree.roots)) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    return tree;
}

bool ReadInteger(std::span<const uint8_t> content, int64_t& value)
{
    if (content.empty() || content.size() > 8)
        return false;
    uint64_t v = (content[0] & 0x80) ? ~uint64_t{0} : 0;
    for (uint8_t b : content)
        v = v << 8 | b;
    value = static_cast<int64_t>(v);
    return true;
}

bool ReadBoolean(std::span<const uint8_t> content, bool& value)
{
    if (content.size() != 1)
        return false;
    value = content[0] != 0;
    return true;
}

bool ReadRelativeOid(std::span<const uint8_t> content, std::vector<uint32_t>& ids)
{
    ids.clear();
    uint32_t v = 0;
    int groups = 0;
    for (uint8_t b : content) {
        if (++groups > 5 || (groups == 5 && v > (0xFFFFFFFFu >> 7)))
            return false;
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80)) {
            ids.push_back(v);
            v = 0;
            groups = 0;
        }
    }
    return groups == 0;
}

bool ReadReal(std::span<const uint8_t> content, double& value)
{
    if (content.empty()) {
        value = 0;
        return true;
    }
    const uint8_t first = content[0];
    if (first == 0x40 || first == 0x41 || first == 0x42 || first == 0x43) {
        if (content.size() != 1)
            return false;
        value = first == 0x40 ? std::numeric_limits<double>::infinity()
              : first == 0x41 ? -std::numeric_limits<double>::infinity()
              : first == 0x42 ? std::numeric_limits<double>::quiet_NaN()
                              : -0.0;
        return true;
    }
    if (!(first & 0x80))
        return false;  // the decimal forms: Glow writes binary
    const int base = (first >> 4) & 0x03;
    if (base == 3)
        return false;
    const int scale = (first >> 2) & 0x03;
    std::size_t pos = 1;
    std::size_t expLen = static_cast<std::size_t>((first & 0x03) + 1);
    if (expLen == 4) {
        if (content.size() < 2)
            return false;
        expLen = content[1];
        pos = 2;
    }
    if (expLen == 0 || expLen > 4 || pos + expLen > content.size())
        return false;
    int64_t exponent;
    if (!ReadInteger(content.subspan(pos, expLen), exponent))
        return false;
    pos += expLen;
    if (exponent > 4096 || exponent < -4096)
        return false;  // beyond any double
    if (content.size() - pos > 8)
        return false;
    uint64_t mantissa = 0;
    for (; pos < content.size(); ++pos)
        mantissa = mantissa << 8 | content[pos];
    const int shift = base == 0 ? 1 : base == 1 ? 3 : 4;
    value = std::ldexp(static_cast<double>(mantissa) * std::pow(2.0, scale), static_cast<int>(exponent) * shift);
    if (first & 0x40)
        value = -value;
    return true;
}

}  // namespace tarvo::ember::ber
