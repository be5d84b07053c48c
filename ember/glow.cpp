// SPDX-License-Identifier: GPL-3.0-or-later
#include "ember/glow.h"

namespace tarvo::ember::glow {

using ber::App;
using ber::Ctx;
using ber::Tree;
using ber::Univ;

// ------------------------------------------------------------ requests

namespace {

// Turns a parsed message into requests by walking down from the Root. Each method returns false at
// the first thing it cannot accept, with the reason in m_error, and its callers pass that false
// straight up. Requests are appended in the order they are met, so m_out may be partly filled when
// the walk fails. The tree, the list and the error are held by reference and must outlive the
// reader.
class RequestReader {
public:
    RequestReader(const Tree& tree, std::vector<Request>& out, std::string& error)
        : m_tree(tree), m_out(out), m_error(error)
    {
    }

    bool Root()
    {
        // Both levels are checked for exactly one entry before index 0 is used, so an empty
        // message fails here instead of reading past the end.
        if (m_tree.roots.size() != 1)
            return Fail("a message must hold one Root");
        const ber::Node& root = Get(m_tree.roots[0]);
        if (root.tag != App(kRoot) || root.children.size() != 1)
            return Fail("not a Glow Root");
        const ber::Node& choice = Get(root.children[0]);
        if (choice.tag != App(kRootElementCollection))
            return true;  // streams and invocation results are for consumers
        // The empty path stands for the root: a GetDirectory lying directly in this collection
        // comes out with path {}.
        return Collection(choice, {}, false);
    }

private:
    bool Fail(const char* why)
    {
        // A later call overwrites an earlier reason. The false result is what lets callers write
        // "return Fail(...)" or "read || Fail(...)".
        m_error = why;
        return false;
    }
    const ber::Node& Get(std::size_t i) const { return m_tree.nodes[i]; }
    std::span<const uint8_t> Content(const ber::Node& n) const { return m_tree.data.subspan(n.offset, n.length); }

    // The one value a context tag wraps.
    const ber::Node* Inner(const ber::Node& n) const
    {
        // Null covers three cases alike: a primitive tag, an empty wrapper and one holding several
        // values. Callers must test for it before using the result.
        if (!n.tag.constructed || n.children.size() != 1)
            return nullptr;
        return &Get(n.children[0]);
    }

    bool Integer(const ber::Node& ctx, int64_t& v)
    {
        const ber::Node* in = Inner(ctx);
        if (!in || in->tag != Univ(ber::kInteger) || !ber::ReadInteger(Content(*in), v))
            return Fail("an integer expected");
        return true;
    }

    bool ReadValue(const ber::Node& ctx, Value& v)
    {
        const ber::Node* in = Inner(ctx);
        // Strings split into constructed segments, which BER permits, are refused here, so the
        // content below is one contiguous run of bytes.
        if (!in || in->tag.cls != ber::kUniversal || in->tag.constructed)
            return Fail("a value expected");
        const auto c = Content(*in);
        switch (in->tag.number) {
        case ber::kInteger:
            v.type = Value::Type::Integer;
            // The reason is set only when the read fails; on success the || stops before Fail.
            return ber::ReadInteger(c, v.integer) || Fail("a bad integer");
        case ber::kReal:
            v.type = Value::Type::Real;
            return ber::ReadReal(c, v.real) || Fail("a bad real");
        case ber::kUtf8String:
            v.type = Value::Type::String;
            // The bytes are copied, so the value stays usable after the message buffer is gone.
            // They are not checked for being valid UTF-8.
            v.text.assign(c.begin(), c.end());
            return true;
        case ber::kBoolean:
            v.type = Value::Type::Boolean;
            return ber::ReadBoolean(c, v.boolean) || Fail("a bad boolean");
        case ber::kOctetString:
            v.type = Value::Type::Octets;
            v.text.assign(c.begin(), c.end());
            return true;
        case ber::kNull:
            v.type = Value::Type::Null;
            return true;
        default:
            return Fail("a value of an unknown type");
        }
    }

    // [APPLICATION 4] or [APPLICATION 11]: SEQUENCE OF [0] element.
    bool Collection(const ber::Node& collection, const std::vector<uint32_t>& parent, bool qualified)
    {
        // Serves the root collection and nested ones alike. An empty collection is accepted and
        // adds no requests; the first bad item ends the walk.
        for (std::size_t c : collection.children) {
            const ber::Node& item = Get(c);
            const ber::Node* element = Inner(item);
            if (item.tag != Ctx(0) || !element)
                return Fail("a collection item must be [0] and one element");
            if (!Element(*element, parent, qualified))
                return false;
        }
        return true;
    }

    bool Element(const ber::Node& e, const std::vector<uint32_t>& parent, bool qualifiedParent)
    {
        if (e.tag.cls != ber::kApplication || !e.tag.constructed)
            return Fail("an element expected");
        switch (e.tag.number) {
        case kCommand:
            // A command has no place of its own in the tree: it acts on the element around it, so
            // it gets that element's path unchanged.
            return Command(e, parent, qualifiedParent);
        case kNode:
        case kParameter:
        case kFunction:
        case kQualifiedNode:
        case kQualifiedParameter:
        case kQualifiedFunction:
            return TreeElement(e, parent, qualifiedParent);
        default:
            // Returning true skips the element with all it contains, while its siblings are still
            // read.
            return true;  // matrices, templates: not in this tree
        }
    }

    bool TreeElement(const ber::Node& e, const std::vector<uint32_t>& parent, bool qualifiedParent)
    {
        const bool qualified = e.tag.number == kQualifiedNode || e.tag.number == kQualifiedParameter ||
                               e.tag.number == kQualifiedFunction;
        // Once an element on the way down is qualified, everything below counts as qualified too,
        // even if the inner elements are numbered.
        const bool addressedQualified = qualified || qualifiedParent;
        const bool parameter = e.tag.number == kParameter || e.tag.number == kQualifiedParameter;
        std::vector<uint32_t> path;
        bool havePath = false;
        const ber::Node* contents = nullptr;
        const ber::Node* children = nullptr;
        // The fields are collected first and used after the loop, so contents or children that
        // arrive before the number still get the right path. If [1] or [2] is repeated, the last
        // one is used; other tags are ignored.
        for (std::size_t c : e.children) {
            const ber::Node& f = Get(c);
            if (f.tag == Ctx(0)) {
                if (qualified) {
                    const ber::Node* in = Inner(f);
                    if (!in || in->tag != Univ(ber::kRelativeOid) || !ber::ReadRelativeOid(Content(*in), path))
                        return Fail("a bad path");
                } else {
                    int64_t number;
                    if (!Integer(f, number))
                        return false;
                    // Checked before the cast to uint32_t, where -1 would turn into 4294967295 and
                    // address a different element.
                    if (number < 0 || number > INT32_MAX)
                        return Fail("a bad element number");
                    // A numbered element extends its parent's path: number 3 under {1, 2} gives
                    // {1, 2, 3}. A qualified one takes its path from the message and ignores the
                    // parent's.
                    path = parent;
                    path.push_back(static_cast<uint32_t>(number));
                }
                havePath = true;
            } else if (f.tag == Ctx(1)) {
                contents = &f;
            } else if (f.tag == Ctx(2)) {
                children = &f;
            }
        }
        if (!havePath)
            return Fail("an element without its number or path");
        // An element that carries a command is the command's address: what else it
        // carries (a consumer's cached contents, value included) is not a set.
        if (parameter && contents && !CarriesCommand(children)) {
            // From here on, contents sent with a parameter mean a change: a value found in them
            // becomes a SetValue request.
            const ber::Node* set = Inner(*contents);
            if (!set || set->tag != Univ(ber::kSet, true))
                return Fail("parameter contents must be a SET");
            for (std::size_t c : set->children) {
                const ber::Node& f = Get(c);
                // Only the value, field [2], can be set; a description or a limit sent along with
                // it is passed over. Contents without a value are therefore accepted and ask for
                // nothing.
                if (f.tag == Ctx(2)) {
                    Request r;
                    r.kind = Request::Kind::SetValue;
                    r.path = path;
                    if (!ReadValue(f, r.value))
                        return false;
                    m_out.push_back(std::move(r));
                }
            }
        }
        if (children) {
            const ber::Node* collection = Inner(*children);
            if (!collection || collection->tag != App(kElementCollection))
                return Fail("children must be an ElementCollection");
            // m_cached describes the nearest enclosing element, so it is saved and put back around
            // the recursion. Without that, a command following this element among its siblings
            // would see this element's state. The result is kept in ok so that the flag is
            // restored after a failure as well.
            const bool outer = m_cached;
            m_cached = contents != nullptr;
            const bool ok = Collection(*collection, path, addressedQualified);
            m_cached = outer;
            return ok;
        }
        return true;
    }

    bool CarriesCommand(const ber::Node* children) const
    {
        // Looks one level down only: a command deeper in the tree belongs to another element and
        // does not stop this one's value from being a set. Malformed children just count as no
        // command here; the check that rejects them comes when TreeElement reads them.
        const ber::Node* collection = children ? Inner(*children) : nullptr;
        if (!collection)
            return false;
        for (std::size_t c : collection->children) {
            const ber::Node* element = Inner(Get(c));
            if (element && element->tag.cls == ber::kApplication && element->tag.number == kCommand)
                return true;
        }
        return false;
    }

    bool Command(const ber::Node& e, const std::vector<uint32_t>& path, bool qualified)
    {
        Request r;
        r.path = path;
        r.qualified = qualified;
        r.cached = m_cached;
        // Needed because a new Request already has the kind GetDirectory: without this flag, a
        // command lacking its number would pass for one.
        bool haveNumber = false;
        for (std::size_t c : e.children) {
            const ber::Node& f = Get(c);
            if (f.tag == Ctx(0)) {
                int64_t number;
                if (!Integer(f, number))
                    return false;
                switch (number) {
                case kSubscribe: r.kind = Request::Kind::Subscribe; break;
                case kUnsubscribe: r.kind = Request::Kind::Unsubscribe; break;
                case kGetDirectory: r.kind = Request::Kind::GetDirectory; break;
                case kInvoke: r.kind = Request::Kind::Invoke; break;
                default: return true;  // a command of a later DTD: passed over, as Glow says
                }
                haveNumber = true;
            } else if (f.tag == Ctx(1)) {
                int64_t mask;
                if (!Integer(f, mask))
                    return false;
                // Kept as sent, whatever the command's kind and without a range check; a command
                // without the field leaves it empty.
                r.fieldMask = mask;
            } else if (f.tag == Ctx(2)) {
                const ber::Node* inv = Inner(f);
                if (!inv || inv->tag != App(kInvocation))
                    return Fail("a bad invocation");
                // The id and the argument tuple are each optional here. Without an id,
                // invocationId stays empty, which is distinct from an id of 0.
                for (std::size_t ic : inv->children) {
                    const ber::Node& g = Get(ic);
                    if (g.tag == Ctx(0)) {
                        int64_t id;
                        if (!Integer(g, id))
                            return false;
                        r.invocationId = id;
                    } else if (g.tag == Ctx(1)) {
                        const ber::Node* tuple = Inner(g);
                        if (!tuple || tuple->tag != Univ(ber::kSequence, true))
                            return Fail("a bad argument tuple");
                        for (std::size_t tc : tuple->children) {
                            Value v;
                            // The broader reason replaces the one ReadValue set, so an unreadable
                            // integer is reported as "a bad argument".
                            if (Get(tc).tag != Ctx(0) || !ReadValue(Get(tc), v))
                                return Fail("a bad argument");
                            r.arguments.push_back(std::move(v));
                        }
                    }
                }
            }
        }
        if (!haveNumber)
            return Fail("a command without its number");
        m_out.push_back(std::move(r));
        return true;
    }

    const Tree& m_tree;
    std::vector<Request>& m_out;
    std::string& m_error;
    // Set by TreeElement before it descends and copied into each request by Command; false at the
    // root, which has no enclosing element.
    bool m_cached = false;  // the element whose children are being read carried its contents
};

}  // namespace

// Works in two stages, BER parsing and then the walk, and both leave their reason in the same
// string. The result is all or nothing: if the third request is bad, the first two are dropped as
// well. An empty list is a success, meaning the message asked for nothing. `error` may be null and
// is left untouched on success.
std::optional<std::vector<Request>> DecodeRequests(std::span<const uint8_t> glow, const ber::Limits& limits,
                                                   std::string* error)
{
    std::string why;
    const auto tree = ber::Parse(glow, limits, &why);
    std::vector<Request> out;
    if (tree && RequestReader(*tree, out, why).Root())
        return out;
    if (error)
        *error = why;
    return std::nullopt;
}

// ------------------------------------------------------------ answers

namespace {

void WriteValue(ber::Writer& w, const Value& v)
{
    // Reals and octets go out as NULL, so a value of those types does not survive encoding.
    switch (v.type) {
    case Value::Type::Integer: w.Integer(v.integer); break;
    case Value::Type::String: w.Utf8(v.text); break;
    case Value::Type::Boolean: w.Boolean(v.boolean); break;
    case Value::Type::Null:
    case Value::Type::Real:  // this tree has no real parameters
    case Value::Type::Octets: w.Null(); break;
    }
}

void WriteTupleDescription(ber::Writer& w, const std::vector<TupleItem>& items)
{
    // An empty list still produces an empty SEQUENCE, so the field around it is never left without
    // a value.
    w.Begin(Univ(ber::kSequence, true));
    for (const TupleItem& item : items) {
        w.Begin(Ctx(0));
        w.Begin(App(kTupleItemDescription));
        w.CtxInteger(0, item.type);
        w.CtxUtf8(1, item.name);
        w.End();
        w.End();
    }
    w.End();
}

// Writes one element and, by recursion, everything below it, in the order number or path,
// contents, children. Each Begin needs its End on every branch, because End closes whichever value
// was opened last; a missing one would put the following fields inside the wrong value.
void WriteElement(ber::Writer& w, const Element& e, bool qualified)
{
    const uint32_t tag = e.kind == Element::Kind::Node      ? (qualified ? kQualifiedNode : kNode)
                         : e.kind == Element::Kind::Parameter ? (qualified ? kQualifiedParameter : kParameter)
                                                              : (qualified ? kQualifiedFunction : kFunction);
    w.Begin(App(tag));
    if (qualified) {
        w.Begin(Ctx(0));
        w.RelativeOid(e.path);
        w.End();
    } else {
        // Only the last number is written, so a child may hold its whole path or just its own
        // number: {1, 3, 2} and {2} both give 2. An empty path gives 0.
        w.CtxInteger(0, e.path.empty() ? 0 : e.path.back());
    }
    // Every kind of contents is a SET under [1] that starts with the
    // identifier [0] and the description [1].
    const auto beginContents = [&w](const std::optional<std::string>& identifier,
                                    const std::optional<std::string>& description) {
        // Leaves two values open, the [1] and the SET, so each branch that calls this must finish
        // with two Ends.
        w.Begin(Ctx(1));
        w.Begin(Univ(ber::kSet, true));
        if (identifier)
            w.CtxUtf8(0, *identifier);
        if (description)
            w.CtxUtf8(1, *description);
    };
    // The contents are chosen by which optional is filled, not by e.kind, which decides the tag
    // alone. The two must agree. With none filled, the [1] is left out altogether.
    if (e.node) {
        const NodeContents& c = *e.node;
        beginContents(c.identifier, c.description);
        if (c.isRoot)
            w.CtxBoolean(2, *c.isRoot);
        if (c.isOnline)
            w.CtxBoolean(3, *c.isOnline);
        w.End();
        w.End();
    } else if (e.parameter) {
        const ParameterContents& c = *e.parameter;
        beginContents(c.identifier, c.description);
        // An absent optional is not written at all, which tells a consumer something other than
        // false or 0. The field numbers are part of the format, gaps included, so they must not be
        // renumbered to run on.
        if (c.value) {
            w.Begin(Ctx(2));
            WriteValue(w, *c.value);
            w.End();
        }
        if (c.minimum)
            w.CtxInteger(3, *c.minimum);
        if (c.maximum)
            w.CtxInteger(4, *c.maximum);
        if (c.access)
            w.CtxInteger(5, *c.access);
        if (c.enumeration)
            w.CtxUtf8(7, *c.enumeration);
        if (c.isOnline)
            w.CtxBoolean(9, *c.isOnline);
        if (c.type)
            w.CtxInteger(13, *c.type);
        w.End();
        w.End();
    } else if (e.function) {
        const FunctionContents& c = *e.function;
        beginContents(c.identifier, c.description);
        w.Begin(Ctx(2));
        WriteTupleDescription(w, c.arguments);
        w.End();
        w.Begin(Ctx(3));
        WriteTupleDescription(w, c.result);
        w.End();
        w.End();
        w.End();
    }
    // hasChildren makes it possible to write an empty collection, which says there are no
    // children; leaving the field out says nothing about them.
    if (e.hasChildren || !e.children.empty()) {
        w.Begin(Ctx(2));
        w.Begin(App(kElementCollection));
        for (const Element& child : e.children) {
            w.Begin(Ctx(0));
            // Children are numbered even below a qualified element, since their place follows from
            // the parent: child 2 under path 1.3 is 1.3.2.
            WriteElement(w, child, false);
            w.End();
        }
        w.End();
        w.End();
    }
    w.End();
}

}  // namespace

std::vector<uint8_t> EncodeElements(const std::vector<Element>& elements, bool qualified)
{
    ber::Writer w;
    w.Begin(App(kRoot));
    w.Begin(App(kRootElementCollection));
    for (const Element& e : elements) {
        w.Begin(Ctx(0));
        // Decided for each element by itself. A path such as {1, 3} has to be qualified, because
        // the numbered form would write just the 3 and lose the 1; {1} loses nothing and stays
        // numbered unless the caller asks otherwise.
        WriteElement(w, e, qualified || e.path.size() > 1);
        w.End();
    }
    w.End();
    w.End();
    return w.Take();
}

std::vector<uint8_t> EncodeInvocationResult(int64_t invocationId, bool success, const std::vector<Value>& result)
{
    ber::Writer w;
    w.Begin(App(kRoot));
    // The result sits directly in the Root, without the element collection that EncodeElements
    // puts between them.
    w.Begin(App(kInvocationResult));
    w.CtxInteger(0, invocationId);
    w.CtxBoolean(1, success);
    // Written even when there are no result values, as an empty SEQUENCE. The values keep their
    // order, which is all that ties them to the function's result description.
    w.Begin(Ctx(2));
    w.Begin(Univ(ber::kSequence, true));
    for (const Value& v : result) {
        w.Begin(Ctx(0));
        WriteValue(w, v);
        w.End();
    }
    w.End();
    w.End();
    w.End();
    w.End();
    return w.Take();
}

}  // namespace tarvo::ember::glow
