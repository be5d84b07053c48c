// SPDX-License-Identifier: GPL-3.0-or-later
// The control classes and datatypes of the device model, as a class manager
// hands them out: the framework's standard ones and the converter's own.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarvo::nmos {

using Json = nlohmann::json;
using ClassId = std::vector<int>;

// The converter's worker class: under NcWorker, authority key 0 (an organisation
// without an OUI or CID), then our first class.
inline const ClassId kConverterClass = {1, 2, 0, 1};
// Its own elements sit on level 3: the class id's indexes without the authority key.
constexpr int kConverterLevel = 3;
// Its properties (3p1..3p11 the eleven settings in list order) are in nmos/properties.h.
constexpr int kIdentifyMethod = 1;  // 3m1

// Every class descriptor, each with only its own elements (as the class manager's property lists them).
const std::vector<Json>& ControlClasses();
// Every datatype descriptor, likewise.
const std::vector<Json>& Datatypes();

// The descriptor of a class (null when unknown); `inherited` merges the elements of its ancestors.
Json FindClass(const ClassId& id, bool inherited);
// The descriptor of a datatype (null when unknown); `inherited` merges a struct's parent fields.
Json FindDatatype(const std::string& name, bool inherited);
// True when `derived` is `base` or inherits from it.
bool IsDerived(const ClassId& derived, const ClassId& base);

// The name of the enumeration datatype of setting `setting` (its index in list order).
std::string SettingDatatype(std::size_t setting);

}  // namespace tarvo::nmos
