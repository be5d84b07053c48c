// SPDX-License-Identifier: GPL-3.0-or-later
// Reads a provider's Glow answer as a consumer would, element by element, and
// writes the requests a consumer sends: for the Ember+ tests.
#pragma once

#include "ember/ber.h"
#include "ember/glow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvo::testing {

using namespace tarvo::ember;

// One element of an answer, as a consumer reads it.
struct Seen {
    uint32_t tag = 0;  // its application tag
    std::vector<uint32_t> path;
    std::optional<std::string> identifier, description, enumeration;
    std::optional<glow::Value> value;
    std::optional<int64_t> access;
    std::optional<bool> online;
    std::optional<bool> success;  // an invocation result
    int children = -1;            // elements in its children collection; -1: none sent
};

class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : m_bytes(bytes)
    {
        std::string why;
        auto tree = ber::Parse(m_bytes, {}, &why);
        EXPECT_TRUE(tree) << why;
        if (!tree)
            return;
        m_tree = *tree;
        const ber::Node& root = m_tree.nodes[m_tree.roots.at(0)];
        EXPECT_EQ(root.tag, ber::App(glow::kRoot));
        const ber::Node& choice = Get(root.children.at(0));
        if (choice.tag == ber::App(glow::kInvocationResult)) {
            Seen s;
            s.tag = glow::kInvocationResult;
            for (std::size_t c : choice.children) {
                if (Get(c).tag == ber::Ctx(1)) {
                    bool b = false;
                    ber::ReadBoolean(Content(Inner(Get(c))), b);
                    s.success = b;
                }
            }
            elements.push_back(s);
            return;
        }
        EXPECT_EQ(choice.tag, ber::App(glow::kRootElementCollection));
        for (std::size_t item : choice.children)
            Element(Inner(Get(item)), {}, elements);
    }
    std::vector<Seen> elements;

private:
    const ber::Node& Get(std::size_t i) const { return m_tree.nodes[i]; }
    const ber::Node& Inner(const ber::Node& n) const { return Get(n.children.at(0)); }
    std::span<const uint8_t> Content(const ber::Node& n) const { return m_tree.data.subspan(n.offset, n.length); }
    std::string Text(const ber::Node& n) const
    {
        const auto c = Content(Inner(n));
        return std::string(c.begin(), c.end());
    }
    int64_t Int(const ber::Node& n) const
    {
        int64_t v = 0;
        ber::ReadInteger(Content(Inner(n)), v);
        return v;
    }

    // The element, then what its children collection holds, each with its whole path.
    void Element(const ber::Node& e, const std::vector<uint32_t>& parent, std::vector<Seen>& out) const
    {
        Seen s;
        const ber::Node* collection = nullptr;
        s.tag = e.tag.number;
        const bool node = s.tag == glow::kNode || s.tag == glow::kQualifiedNode;
        for (std::size_t c : e.children) {
            const ber::Node& f = Get(c);
            if (f.tag == ber::Ctx(0)) {
                if (Inner(f).tag == ber::Univ(ber::kRelativeOid))
                    ber::ReadRelativeOid(Content(Inner(f)), s.path);
                else
                    s.path = {static_cast<uint32_t>(Int(f))};
            } else if (f.tag == ber::Ctx(2)) {
                collection = &Inner(f);
                s.children = static_cast<int>(collection->children.size());
            } else if (f.tag == ber::Ctx(1)) {
                for (std::size_t k : Inner(f).children) {
                    const ber::Node& g = Get(k);
                    if (g.tag == ber::Ctx(0))
                        s.identifier = Text(g);
                    else if (g.tag == ber::Ctx(1))
                        s.description = Text(g);
                    else if (g.tag == ber::Ctx(2) && !node && Inner(g).tag == ber::Univ(ber::kInteger))
                        s.value = glow::Value::Int(Int(g));
                    else if (g.tag == ber::Ctx(2) && !node && Inner(g).tag == ber::Univ(ber::kUtf8String))
                        s.value = glow::Value::Str(Text(g));
                    else if (g.tag == ber::Ctx(2) && !node && Inner(g).tag == ber::Univ(ber::kBoolean)) {
                        bool b = false;
                        ber::ReadBoolean(Content(Inner(g)), b);
                        s.value = glow::Value::Bool(b);
                    } else if (g.tag == ber::Ctx(5) && !node)
                        s.access = Int(g);
                    else if (g.tag == ber::Ctx(7) && !node)
                        s.enumeration = Text(g);
                    else if (g.tag == ber::Ctx(3) && node) {
                        bool b = false;
                        ber::ReadBoolean(Content(Inner(g)), b);
                        s.online = b;
                    }
                }
            }
        }
        if (s.path.size() == 1 && !parent.empty()) {
            std::vector<uint32_t> whole = parent;
            whole.push_back(s.path[0]);
            s.path = whole;
        }
        out.push_back(s);
        if (collection) {
            for (std::size_t item : collection->children)
                Element(Inner(Get(item)), s.path, out);
        }
    }

    std::vector<uint8_t> m_bytes;
    ber::Tree m_tree;
};

// A request as a consumer writes it: the element at `path` (qualified), with a
// command (Subscribe, Unsubscribe, GetDirectory, Invoke) or, for kSetValue, the value.
inline std::vector<uint8_t> RequestBytes(glow::Request::Kind kind, const std::vector<uint32_t>& path,
                                         int64_t value = 0, int64_t invocationId = 1)
{
    using K = glow::Request::Kind;
    ber::Writer w;
    w.Begin(ber::App(glow::kRoot));
    w.Begin(ber::App(glow::kRootElementCollection));
    w.Begin(ber::Ctx(0));
    const auto command = [&](int64_t number) {
        w.Begin(ber::App(glow::kCommand));
        w.CtxInteger(0, number);
        if (number == glow::kInvoke) {
            w.Begin(ber::Ctx(2));
            w.Begin(ber::App(glow::kInvocation));
            w.CtxInteger(0, invocationId);
            w.Begin(ber::Ctx(1));
            w.Begin(ber::Univ(ber::kSequence, true));
            w.End();
            w.End();
            w.End();
            w.End();
        }
        w.End();
    };
    const int64_t number = kind == K::Subscribe     ? glow::kSubscribe
                           : kind == K::Unsubscribe ? glow::kUnsubscribe
                           : kind == K::Invoke      ? glow::kInvoke
                                                    : glow::kGetDirectory;
    if (path.empty()) {
        command(number);
    } else {
        const uint32_t tag = kind == K::SetValue ? glow::kQualifiedParameter
                             : kind == K::Invoke ? glow::kQualifiedFunction
                                                 : glow::kQualifiedNode;
        w.Begin(ber::App(tag));
        w.Begin(ber::Ctx(0));
        w.RelativeOid(path);
        w.End();
        if (kind == K::SetValue) {
            w.Begin(ber::Ctx(1));
            w.Begin(ber::Univ(ber::kSet, true));
            w.Begin(ber::Ctx(2));
            w.Integer(value);
            w.End();
            w.End();
            w.End();
        } else {
            w.Begin(ber::Ctx(2));
            w.Begin(ber::App(glow::kElementCollection));
            w.Begin(ber::Ctx(0));
            command(number);
            w.End();
            w.End();
            w.End();
        }
        w.End();
    }
    w.End();
    w.End();
    w.End();
    return w.Take();
}

}  // namespace tarvo::testing
