// SPDX-License-Identifier: GPL-3.0-or-later
// The Glow types (Ember+'s tree of nodes, parameters and functions in BER): the
// requests a consumer sends, decoded, and the elements a provider answers with,
// encoded. No I/O.
#pragma once

#include "ember/ber.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::ember::glow {

// Application tags of the Glow types.
enum AppTag : uint32_t {
    kRoot = 0,
    kParameter = 1,
    kCommand = 2,
    kNode = 3,
    kElementCollection = 4,
    kStringIntegerPair = 7,
    kStringIntegerCollection = 8,
    kQualifiedParameter = 9,
    kQualifiedNode = 10,
    kRootElementCollection = 11,
    kFunction = 19,
    kQualifiedFunction = 20,
    kTupleItemDescription = 21,
    kInvocation = 22,
    kInvocationResult = 23,
};

enum CommandNumber : int64_t { kSubscribe = 30, kUnsubscribe = 31, kGetDirectory = 32, kInvoke = 33 };
enum ParameterType : int64_t { kTypeInteger = 1, kTypeReal = 2, kTypeString = 3, kTypeBoolean = 4, kTypeEnum = 6 };
// What a GetDirectory asks to be sent of each element.
enum FieldFlags : int64_t {
    kFieldsSparse = -2,
    kFieldsAll = -1,
    kFieldsDefault = 0,
    kFieldsIdentifier = 1,
    kFieldsDescription = 2,
    kFieldsTree = 3,
    kFieldsValue = 4,
    kFieldsConnections = 5,
};
enum Access : int64_t { kAccessNone = 0, kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };

struct Value {
    enum class Type { Integer, Real, String, Boolean, Octets, Null };
    Type type = Type::Null;
    int64_t integer = 0;
    double real = 0;
    bool boolean = false;
    std::string text;  // String (UTF-8) and Octets

    static Value Int(int64_t v) { Value x; x.type = Type::Integer; x.integer = v; return x; }
    static Value Str(std::string v) { Value x; x.type = Type::String; x.text = std::move(v); return x; }
    static Value Bool(bool v) { Value x; x.type = Type::Boolean; x.boolean = v; return x; }
    bool operator==(const Value&) const = default;
};

// ------------------------------------------------------------ requests

struct Request {
    enum class Kind { GetDirectory, Subscribe, Unsubscribe, SetValue, Invoke };
    Kind kind = Kind::GetDirectory;
    std::vector<uint32_t> path;      // of the element the request is about; empty: the root
    bool qualified = false;          // addressed by a qualified element (not nested numbered ones)
    bool cached = false;             // the element carrying the command carried its contents too
    Value value;                     // SetValue
    std::optional<int64_t> invocationId;  // Invoke
    std::optional<int64_t> fieldMask;     // GetDirectory: the fields asked for (FieldFlags)
    std::vector<Value> arguments;    // Invoke
};

// Every request of one message. nullopt, with `error` set, for a message that is
// not Glow (bad BER, too deep, too big, the wrong types); elements and fields a
// provider of this tree has no use for (matrices, streams, templates) are passed over.
std::optional<std::vector<Request>> DecodeRequests(std::span<const uint8_t> glow, const ber::Limits& limits,
                                                   std::string* error);

// ------------------------------------------------------------ answers

struct NodeContents {
    std::optional<std::string> identifier, description;
    std::optional<bool> isRoot, isOnline;
};

struct ParameterContents {
    std::optional<std::string> identifier, description;
    std::optional<Value> value;
    std::optional<int64_t> minimum, maximum;
    std::optional<int64_t> access;
    std::optional<std::string> enumeration;  // entries separated by '\n', index = value
    std::optional<bool> isOnline;
    std::optional<int64_t> type;
};

struct TupleItem {
    int64_t type;
    std::string name;
};

struct FunctionContents {
    std::optional<std::string> identifier, description;
    std::vector<TupleItem> arguments, result;
};

// One element of an answer: numbered (inside another) or qualified (by its whole path).
struct Element {
    enum class Kind { Node, Parameter, Function };
    Kind kind = Kind::Node;
    std::vector<uint32_t> path;  // qualified: the whole path; numbered: one number
    std::optional<NodeContents> node;
    std::optional<ParameterContents> parameter;
    std::optional<FunctionContents> function;
    bool hasChildren = false;    // write a children collection, even an empty one
    std::vector<Element> children;  // numbered
};

// A Root holding `elements` (qualified when their path has more than one number,
// or when `qualified` is set).
std::vector<uint8_t> EncodeElements(const std::vector<Element>& elements, bool qualified);
std::vector<uint8_t> EncodeInvocationResult(int64_t invocationId, bool success, const std::vector<Value>& result);

}  // namespace tarvo::ember::glow
