// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/properties.h"

namespace tarvo::nmos {

namespace {

// No class declares an id twice, so that a class's descriptor and Get agree on
// every id; a derived class's own ids sit on a level of their own.
constexpr bool DistinctIds()
{
    for (std::size_t i = 0; i < kProperties.size(); ++i) {
        for (std::size_t j = i + 1; j < kProperties.size(); ++j) {
            const PropertyRow &a = kProperties[i], &b = kProperties[j];
            if (a.holder == b.holder && a.level == b.level && a.index < b.index + b.count &&
                b.index < a.index + a.count)
                return false;
        }
    }
    return true;
}
static_assert(DistinctIds());

}  // namespace

const ClassId& ClassOf(Holder holder)
{
    static const ClassId object{1}, block{1, 1}, worker{1, 2}, deviceManager{1, 3, 1}, classManager{1, 3, 2},
        identBeacon{1, 2, 1};
    switch (holder) {
    case Holder::Object: return object;
    case Holder::Block: return block;
    case Holder::Worker: return worker;
    case Holder::DeviceManager: return deviceManager;
    case Holder::ClassManager: return classManager;
    case Holder::IdentBeacon: return identBeacon;
    case Holder::Converter: break;
    }
    return kConverterClass;
}

const PropertyRow* FindPropertyRow(const ClassId& id, int level, int index)
{
    for (const PropertyRow& row : kProperties) {
        if (row.level == level && index >= row.index && index < row.index + row.count &&
            IsDerived(id, ClassOf(row.holder)))
            return &row;
    }
    return nullptr;
}

}  // namespace tarvo::nmos
