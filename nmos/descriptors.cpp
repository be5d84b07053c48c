// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/descriptors.h"

#include "nmos/properties.h"

#include "base/text.h"
#include "settings/settings.h"

#include <algorithm>

namespace tarvo::nmos {

namespace {

Json Id(int level, int index)
{
    return Json{{"level", level}, {"index", index}};
}

// A type name of null stands for "any type".
Json TypeName(const char* name)
{
    return name ? Json(name) : Json(nullptr);
}

struct F {  // a struct field or a method parameter
    const char* name;
    const char* type;
    bool nullable = false;
    bool sequence = false;
};

Json Field(const F& f)
{
    return Json{{"description", nullptr}, {"name", f.name},       {"typeName", TypeName(f.type)},
                {"isNullable", f.nullable}, {"isSequence", f.sequence}, {"constraints", nullptr}};
}

Json Fields(std::initializer_list<F> fields)
{
    Json out = Json::array();
    for (const F& f : fields)
        out.push_back(Field(f));
    return out;
}

Json Primitive(const char* name)
{
    return Json{{"description", nullptr}, {"name", name}, {"type", 0}, {"constraints", nullptr}};
}

Json Typedef(const char* name, const char* parent, bool sequence = false)
{
    return Json{{"description", nullptr}, {"name", name},           {"type", 1},
                {"constraints", nullptr}, {"parentType", parent}, {"isSequence", sequence}};
}

Json Struct(const char* name, const char* parent, std::initializer_list<F> fields)
{
    return Json{{"description", nullptr}, {"name", name},           {"type", 2},        {"constraints", nullptr},
                {"fields", Fields(fields)}, {"parentType", TypeName(parent)}};
}

// An option's text as an NcName (alphanumerics and underscore): "+4dBu" is
// plus4dBu, "1080/59i" 1080_59i, "Component (SMPTE)" Component_SMPTE. The
// text itself stays the item's description.
std::string ItemName(const std::string& text)
{
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            name += c;
        else if (c == '+')
            name += "plus";
        else if (c == '-' && name.empty())
            name += "minus";
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "item" : name;
}

// `descriptions`, where given, one for each item.
Json Enum(const std::string& name, const std::vector<std::pair<std::string, int>>& items,
          const std::vector<std::string>& descriptions = {})
{
    Json list = Json::array();
    for (std::size_t i = 0; i < items.size(); ++i)
        list.push_back(Json{{"description", i < descriptions.size() ? Json(descriptions[i]) : Json(nullptr)},
                            {"name", items[i].first},
                            {"value", items[i].second}});
    return Json{{"description", nullptr}, {"name", name}, {"type", 3}, {"constraints", nullptr}, {"items", list}};
}

Json PropertyDescriptor(const PropertyRow& p, int index, const std::string& name, Json type)
{
    return Json{{"description", nullptr}, {"id", Id(p.level, index)}, {"name", name},
                {"typeName", std::move(type)}, {"isReadOnly", p.readOnly}, {"isNullable", p.nullable},
                {"isSequence", p.sequence}, {"isDeprecated", false}, {"constraints", nullptr}};
}

Json Method(int level, int index, const char* name, const char* result, std::initializer_list<F> parameters)
{
    return Json{{"description", nullptr}, {"id", Id(level, index)}, {"name", name}, {"resultDatatype", result},
                {"parameters", Fields(parameters)}, {"isDeprecated", false}};
}

Json Class(const ClassId& id, const char* name, const char* fixedRole, Json properties, Json methods, Json events)
{
    return Json{{"description", nullptr},      {"classId", id},        {"name", name},
                {"fixedRole", TypeName(fixedRole)}, {"properties", properties}, {"methods", methods},
                {"events", events}};
}

// The properties the class declares, from the table.
Json Properties(Holder holder)
{
    Json out = Json::array();
    for (const PropertyRow& p : kProperties) {
        if (p.holder != holder)
            continue;
        if (p.property != Property::Setting) {
            out.push_back(PropertyDescriptor(p, p.index, p.name, TypeName(p.type)));
            continue;
        }
        for (int k = 0; k < p.count; ++k) {
            const std::size_t s = static_cast<std::size_t>(k);
            out.push_back(PropertyDescriptor(p, p.index + k,
                                             tarvo::settings::CamelName(tarvo::settings::kSettings[s]),
                                             SettingDatatype(s)));
        }
    }
    return out;
}

std::vector<Json> MakeDatatypes()
{
    std::vector<Json> d;
    for (const char* p : {"NcBoolean", "NcInt16", "NcInt32", "NcInt64", "NcUint16", "NcUint32", "NcUint64",
                          "NcFloat32", "NcFloat64", "NcString"})
        d.push_back(Primitive(p));
    d.push_back(Typedef("NcClassId", "NcInt32", true));
    d.push_back(Typedef("NcId", "NcUint32"));
    d.push_back(Typedef("NcName", "NcString"));
    d.push_back(Typedef("NcOid", "NcUint32"));
    d.push_back(Typedef("NcOrganizationId", "NcInt32"));
    d.push_back(Typedef("NcRegex", "NcString"));
    d.push_back(Typedef("NcRolePath", "NcString", true));
    d.push_back(Typedef("NcTimeInterval", "NcInt64"));
    d.push_back(Typedef("NcUri", "NcString"));
    d.push_back(Typedef("NcUuid", "NcString"));
    d.push_back(Typedef("NcVersionCode", "NcString"));
    d.push_back(Enum("NcDatatypeType", {{"Primitive", 0}, {"Typedef", 1}, {"Struct", 2}, {"Enum", 3}}));
    d.push_back(Enum("NcDeviceGenericState", {{"Unknown", 0}, {"NormalOperation", 1}, {"Initializing", 2},
                                              {"Updating", 3}, {"LicensingError", 4}, {"InternalError", 5}}));
    d.push_back(Enum("NcMethodStatus",
                     {{"Ok", 200}, {"PropertyDeprecated", 298}, {"MethodDeprecated", 299}, {"BadCommandFormat", 400},
                      {"Unauthorized", 401}, {"BadOid", 404}, {"Readonly", 405}, {"InvalidRequest", 406},
                      {"Conflict", 409}, {"BufferOverflow", 413}, {"IndexOutOfBounds", 414},
                      {"ParameterError", 417}, {"Locked", 423}, {"DeviceError", 500},
                      {"MethodNotImplemented", 501}, {"PropertyNotImplemented", 502}, {"NotReady", 503},
                      {"Timeout", 504}}));
    d.push_back(Enum("NcPropertyChangeType", {{"ValueChanged", 0}, {"SequenceItemAdded", 1},
                                              {"SequenceItemChanged", 2}, {"SequenceItemRemoved", 3}}));
    d.push_back(Enum("NcResetCause", {{"Unknown", 0}, {"PowerOn", 1}, {"InternalError", 2}, {"Upgrade", 3},
                                      {"ControllerRequest", 4}, {"ManualReset", 5}}));
    d.push_back(Struct("NcDescriptor", nullptr, {{"description", "NcString", true}}));
    d.push_back(Struct("NcBlockMemberDescriptor", "NcDescriptor",
                       {{"role", "NcString"}, {"oid", "NcOid"}, {"constantOid", "NcBoolean"},
                        {"classId", "NcClassId"}, {"userLabel", "NcString", true}, {"owner", "NcOid"}}));
    d.push_back(Struct("NcClassDescriptor", "NcDescriptor",
                       {{"classId", "NcClassId"}, {"name", "NcName"}, {"fixedRole", "NcString", true},
                        {"properties", "NcPropertyDescriptor", false, true},
                        {"methods", "NcMethodDescriptor", false, true},
                        {"events", "NcEventDescriptor", false, true}}));
    d.push_back(Struct("NcDatatypeDescriptor", "NcDescriptor",
                       {{"name", "NcName"}, {"type", "NcDatatypeType"},
                        {"constraints", "NcParameterConstraints", true}}));
    d.push_back(Struct("NcDatatypeDescriptorEnum", "NcDatatypeDescriptor",
                       {{"items", "NcEnumItemDescriptor", false, true}}));
    d.push_back(Struct("NcDatatypeDescriptorPrimitive", "NcDatatypeDescriptor", {}));
    d.push_back(Struct("NcDatatypeDescriptorStruct", "NcDatatypeDescriptor",
                       {{"fields", "NcFieldDescriptor", false, true}, {"parentType", "NcName", true}}));
    d.push_back(Struct("NcDatatypeDescriptorTypeDef", "NcDatatypeDescriptor",
                       {{"parentType", "NcName"}, {"isSequence", "NcBoolean"}}));
    d.push_back(Struct("NcDeviceOperationalState", nullptr,
                       {{"generic", "NcDeviceGenericState"}, {"deviceSpecificDetails", "NcString", true}}));
    d.push_back(Struct("NcElementId", nullptr, {{"level", "NcUint16"}, {"index", "NcUint16"}}));
    d.push_back(Struct("NcEnumItemDescriptor", "NcDescriptor", {{"name", "NcName"}, {"value", "NcUint16"}}));
    d.push_back(Struct("NcEventDescriptor", "NcDescriptor",
                       {{"id", "NcEventId"}, {"name", "NcName"}, {"eventDatatype", "NcName"},
                        {"isDeprecated", "NcBoolean"}}));
    d.push_back(Struct("NcEventId", "NcElementId", {}));
    d.push_back(Struct("NcFieldDescriptor", "NcDescriptor",
                       {{"name", "NcName"}, {"typeName", "NcName", true}, {"isNullable", "NcBoolean"},
                        {"isSequence", "NcBoolean"}, {"constraints", "NcParameterConstraints", true}}));
    d.push_back(Struct("NcManufacturer", nullptr,
                       {{"name", "NcString"}, {"organizationId", "NcOrganizationId", true},
                        {"website", "NcUri", true}}));
    d.push_back(Struct("NcMethodDescriptor", "NcDescriptor",
                       {{"id", "NcMethodId"}, {"name", "NcName"}, {"resultDatatype", "NcName"},
                        {"parameters", "NcParameterDescriptor", false, true}, {"isDeprecated", "NcBoolean"}}));
    d.push_back(Struct("NcMethodId", "NcElementId", {}));
    d.push_back(Struct("NcMethodResult", nullptr, {{"status", "NcMethodStatus"}}));
    d.push_back(Struct("NcMethodResultBlockMemberDescriptors", "NcMethodResult",
                       {{"value", "NcBlockMemberDescriptor", false, true}}));
    d.push_back(Struct("NcMethodResultClassDescriptor", "NcMethodResult", {{"value", "NcClassDescriptor"}}));
    d.push_back(Struct("NcMethodResultDatatypeDescriptor", "NcMethodResult", {{"value", "NcDatatypeDescriptor"}}));
    d.push_back(Struct("NcMethodResultError", "NcMethodResult", {{"errorMessage", "NcString"}}));
    d.push_back(Struct("NcMethodResultId", "NcMethodResult", {{"value", "NcId"}}));
    d.push_back(Struct("NcMethodResultLength", "NcMethodResult", {{"value", "NcUint32", true}}));
    d.push_back(Struct("NcMethodResultPropertyValue", "NcMethodResult", {{"value", nullptr, true}}));
    d.push_back(Struct("NcParameterConstraints", nullptr, {{"defaultValue", nullptr, true}}));
    d.push_back(Struct("NcParameterConstraintsNumber", "NcParameterConstraints",
                       {{"maximum", nullptr, true}, {"minimum", nullptr, true}, {"step", nullptr, true}}));
    d.push_back(Struct("NcParameterConstraintsString", "NcParameterConstraints",
                       {{"maxCharacters", "NcUint32", true}, {"pattern", "NcRegex", true}}));
    d.push_back(Struct("NcParameterDescriptor", "NcDescriptor",
                       {{"name", "NcName"}, {"typeName", "NcName", true}, {"isNullable", "NcBoolean"},
                        {"isSequence", "NcBoolean"}, {"constraints", "NcParameterConstraints", true}}));
    d.push_back(Struct("NcProduct", nullptr,
                       {{"name", "NcString"}, {"key", "NcString"}, {"revisionLevel", "NcString"},
                        {"brandName", "NcString", true}, {"uuid", "NcUuid", true},
                        {"description", "NcString", true}}));
    d.push_back(Struct("NcPropertyChangedEventData", nullptr,
                       {{"propertyId", "NcPropertyId"}, {"changeType", "NcPropertyChangeType"},
                        {"value", nullptr, true}, {"sequenceItemIndex", "NcId", true}}));
    d.push_back(Struct("NcPropertyConstraints", nullptr,
                       {{"propertyId", "NcPropertyId"}, {"defaultValue", nullptr, true}}));
    d.push_back(Struct("NcPropertyConstraintsNumber", "NcPropertyConstraints",
                       {{"maximum", nullptr, true}, {"minimum", nullptr, true}, {"step", nullptr, true}}));
    d.push_back(Struct("NcPropertyConstraintsString", "NcPropertyConstraints",
                       {{"maxCharacters", "NcUint32", true}, {"pattern", "NcRegex", true}}));
    d.push_back(Struct("NcPropertyDescriptor", "NcDescriptor",
                       {{"id", "NcPropertyId"}, {"name", "NcName"}, {"typeName", "NcName", true},
                        {"isReadOnly", "NcBoolean"}, {"isNullable", "NcBoolean"}, {"isSequence", "NcBoolean"},
                        {"isDeprecated", "NcBoolean"}, {"constraints", "NcParameterConstraints", true}}));
    d.push_back(Struct("NcPropertyId", "NcElementId", {}));
    d.push_back(Struct("NcTouchpoint", nullptr, {{"contextNamespace", "NcString"}}));
    d.push_back(Struct("NcTouchpointNmos", "NcTouchpoint", {{"resource", "NcTouchpointResourceNmos"}}));
    d.push_back(Struct("NcTouchpointNmosChannelMapping", "NcTouchpoint",
                       {{"resource", "NcTouchpointResourceNmosChannelMapping"}}));
    d.push_back(Struct("NcTouchpointResource", nullptr, {{"resourceType", "NcString"}}));
    d.push_back(Struct("NcTouchpointResourceNmos", "NcTouchpointResource", {{"id", "NcUuid"}}));
    d.push_back(Struct("NcTouchpointResourceNmosChannelMapping", "NcTouchpointResourceNmos",
                       {{"ioId", "NcString"}}));
    // The converter's own: one enumeration per setting, its items the option list's texts.
    for (std::size_t s = 0; s < tarvo::settings::kSettingCount; ++s) {
        std::vector<std::pair<std::string, int>> items;
        std::vector<std::string> texts;
        int row = 0;
        for (const SettingItem& item : tarvo::settings::kSettings[s].rows()) {
            texts.push_back(tarvo::text::WideToUtf8(item.text));
            items.emplace_back(ItemName(texts.back()), row++);
        }
        d.push_back(Enum(SettingDatatype(s), items, texts));
    }
    return d;
}

std::vector<Json> MakeClasses()
{
    const Json none = Json::array();
    const F anyValue{"value", nullptr, true};
    std::vector<Json> c;
    c.push_back(Class(ClassOf(Holder::Object), "NcObject", nullptr, Properties(Holder::Object),
                      Json::array({Method(1, 1, "Get", "NcMethodResultPropertyValue", {{"id", "NcPropertyId"}}),
                                   Method(1, 2, "Set", "NcMethodResult", {{"id", "NcPropertyId"}, anyValue}),
                                   Method(1, 3, "GetSequenceItem", "NcMethodResultPropertyValue",
                                          {{"id", "NcPropertyId"}, {"index", "NcId"}}),
                                   Method(1, 4, "SetSequenceItem", "NcMethodResult",
                                          {{"id", "NcPropertyId"}, {"index", "NcId"}, anyValue}),
                                   Method(1, 5, "AddSequenceItem", "NcMethodResultId",
                                          {{"id", "NcPropertyId"}, anyValue}),
                                   Method(1, 6, "RemoveSequenceItem", "NcMethodResult",
                                          {{"id", "NcPropertyId"}, {"index", "NcId"}}),
                                   Method(1, 7, "GetSequenceLength", "NcMethodResultLength",
                                          {{"id", "NcPropertyId"}})}),
                      Json::array({Json{{"description", nullptr},
                                        {"id", Id(1, 1)},
                                        {"name", "PropertyChanged"},
                                        {"eventDatatype", "NcPropertyChangedEventData"},
                                        {"isDeprecated", false}}})));
    c.push_back(Class(
        ClassOf(Holder::Block), "NcBlock", nullptr, Properties(Holder::Block),
        Json::array({Method(2, 1, "GetMemberDescriptors", "NcMethodResultBlockMemberDescriptors",
                            {{"recurse", "NcBoolean"}}),
                     Method(2, 2, "FindMembersByPath", "NcMethodResultBlockMemberDescriptors",
                            {{"path", "NcRolePath"}}),
                     Method(2, 3, "FindMembersByRole", "NcMethodResultBlockMemberDescriptors",
                            {{"role", "NcString"},
                             {"caseSensitive", "NcBoolean"},
                             {"matchWholeString", "NcBoolean"},
                             {"recurse", "NcBoolean"}}),
                     Method(2, 4, "FindMembersByClassId", "NcMethodResultBlockMemberDescriptors",
                            {{"classId", "NcClassId"}, {"includeDerived", "NcBoolean"}, {"recurse", "NcBoolean"}})}),
        none));
    c.push_back(Class(ClassOf(Holder::Worker), "NcWorker", nullptr, Properties(Holder::Worker), none, none));
    c.push_back(Class({1, 3}, "NcManager", nullptr, none, none, none));
    c.push_back(Class(ClassOf(Holder::DeviceManager), "NcDeviceManager", "DeviceManager",
                      Properties(Holder::DeviceManager), none, none));
    c.push_back(Class(ClassOf(Holder::ClassManager), "NcClassManager", "ClassManager",
                      Properties(Holder::ClassManager),
                      Json::array({Method(3, 1, "GetControlClass", "NcMethodResultClassDescriptor",
                                          {{"classId", "NcClassId"}, {"includeInherited", "NcBoolean"}}),
                                   Method(3, 2, "GetDatatype", "NcMethodResultDatatypeDescriptor",
                                          {{"name", "NcName"}, {"includeInherited", "NcBoolean"}})}),
                      none));
    c.push_back(Class(ClassOf(Holder::IdentBeacon), "NcIdentBeacon", nullptr, Properties(Holder::IdentBeacon), none,
                      none));
    c.push_back(Class(ClassOf(Holder::Converter), "TarvoConverter", nullptr, Properties(Holder::Converter),
                      Json::array({Method(kConverterLevel, kIdentifyMethod, "Identify", "NcMethodResult", {})}),
                      none));
    return c;
}

Json Merge(Json own, const Json& ancestor, const char* key)
{
    Json all = ancestor[key];
    for (const Json& item : own[key])
        all.push_back(item);
    own[key] = all;
    return own;
}

}  // namespace

std::string SettingDatatype(std::size_t setting)
{
    return "Tarvo" + tarvo::settings::TypeName(tarvo::settings::kSettings[setting]);
}

const std::vector<Json>& ControlClasses()
{
    static const std::vector<Json> classes = MakeClasses();
    return classes;
}

const std::vector<Json>& Datatypes()
{
    static const std::vector<Json> datatypes = MakeDatatypes();
    return datatypes;
}

bool IsDerived(const ClassId& derived, const ClassId& base)
{
    return derived.size() >= base.size() && std::equal(base.begin(), base.end(), derived.begin());
}

namespace {
// The class's parent: its id without the last index and any authority keys (<= 0) before it.
ClassId Parent(ClassId id)
{
    if (!id.empty())
        id.pop_back();
    while (id.size() > 1 && id.back() <= 0)
        id.pop_back();
    return id;
}
}  // namespace

Json FindClass(const ClassId& id, bool inherited)
{
    const auto& classes = ControlClasses();
    auto it = std::find_if(classes.begin(), classes.end(), [&](const Json& c) { return c["classId"] == Json(id); });
    if (it == classes.end())
        return nullptr;
    Json out = *it;
    if (inherited && id.size() > 1) {
        const Json parent = FindClass(Parent(id), true);
        for (const char* key : {"properties", "methods", "events"})
            out = Merge(out, parent, key);
    }
    return out;
}

Json FindDatatype(const std::string& name, bool inherited)
{
    const auto& types = Datatypes();
    auto it = std::find_if(types.begin(), types.end(), [&](const Json& d) { return d["name"] == name; });
    if (it == types.end())
        return nullptr;
    Json out = *it;
    if (inherited && out["type"] == 2 && out["parentType"].is_string())
        out = Merge(out, FindDatatype(out["parentType"].get<std::string>(), true), "fields");
    return out;
}

}  // namespace tarvo::nmos
