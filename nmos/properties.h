// SPDX-License-Identifier: GPL-3.0-or-later
// Every property of the device model once: its id, name, type and access, and
// what it holds. The class descriptors are made from it, and Get and Set find a
// property's row by its id, then go by what it holds.
#pragma once

#include "nmos/descriptors.h"
#include "settings/settings.h"

#include <array>
#include <cstddef>

namespace tarvo::nmos {

// What a property holds.
enum class Property {
    Class, Oid, ConstantOid, Owner, Role, UserLabel, Touchpoints, RuntimePropertyConstraints,
    BlockEnabled, BlockMembers,
    WorkerEnabled,
    NcVersion, Manufacturer, Product, SerialNumber, UserInventoryCode, DeviceName, DeviceRole, OperationalState,
    ResetCause, Message,
    ControlClasses, Datatypes,
    Setting,  // the eleven settings, one id each in list order
    FirmwareVersion, UcomVersion, UsbControl, SettingsWord,
    BeaconActive,
};

// The classes that declare properties of their own.
enum class Holder { Object, Block, Worker, DeviceManager, ClassManager, Converter, IdentBeacon };
const ClassId& ClassOf(Holder holder);

struct PropertyRow {
    Property property;
    Holder holder;
    int level, index;
    const char* name;  // for Setting, each setting's own (settings::CamelName)
    const char* type;  // null: any type; for Setting, each setting's enumeration (SettingDatatype)
    bool readOnly = true;
    bool nullable = false;
    bool sequence = false;
    int count = 1;  // ids index .. index + count - 1
};

// In each class's order, as its descriptor lists them.
inline constexpr std::array kProperties = {
    PropertyRow{Property::Class, Holder::Object, 1, 1, "classId", "NcClassId"},
    PropertyRow{Property::Oid, Holder::Object, 1, 2, "oid", "NcOid"},
    PropertyRow{Property::ConstantOid, Holder::Object, 1, 3, "constantOid", "NcBoolean"},
    PropertyRow{Property::Owner, Holder::Object, 1, 4, "owner", "NcOid", true, true},
    PropertyRow{Property::Role, Holder::Object, 1, 5, "role", "NcString"},
    PropertyRow{Property::UserLabel, Holder::Object, 1, 6, "userLabel", "NcString", false, true},
    PropertyRow{Property::Touchpoints, Holder::Object, 1, 7, "touchpoints", "NcTouchpoint", true, true, true},
    PropertyRow{Property::RuntimePropertyConstraints, Holder::Object, 1, 8, "runtimePropertyConstraints",
                "NcPropertyConstraints", true, true, true},
    PropertyRow{Property::BlockEnabled, Holder::Block, 2, 1, "enabled", "NcBoolean"},
    PropertyRow{Property::BlockMembers, Holder::Block, 2, 2, "members", "NcBlockMemberDescriptor", true, false, true},
    PropertyRow{Property::WorkerEnabled, Holder::Worker, 2, 1, "enabled", "NcBoolean", false},
    PropertyRow{Property::NcVersion, Holder::DeviceManager, 3, 1, "ncVersion", "NcVersionCode"},
    PropertyRow{Property::Manufacturer, Holder::DeviceManager, 3, 2, "manufacturer", "NcManufacturer"},
    PropertyRow{Property::Product, Holder::DeviceManager, 3, 3, "product", "NcProduct"},
    PropertyRow{Property::SerialNumber, Holder::DeviceManager, 3, 4, "serialNumber", "NcString"},
    PropertyRow{Property::UserInventoryCode, Holder::DeviceManager, 3, 5, "userInventoryCode", "NcString", false, true},
    PropertyRow{Property::DeviceName, Holder::DeviceManager, 3, 6, "deviceName", "NcString", false, true},
    PropertyRow{Property::DeviceRole, Holder::DeviceManager, 3, 7, "deviceRole", "NcString", false, true},
    PropertyRow{Property::OperationalState, Holder::DeviceManager, 3, 8, "operationalState", "NcDeviceOperationalState"},
    PropertyRow{Property::ResetCause, Holder::DeviceManager, 3, 9, "resetCause", "NcResetCause"},
    PropertyRow{Property::Message, Holder::DeviceManager, 3, 10, "message", "NcString", true, true},
    PropertyRow{Property::ControlClasses, Holder::ClassManager, 3, 1, "controlClasses", "NcClassDescriptor", true,
                false, true},
    PropertyRow{Property::Datatypes, Holder::ClassManager, 3, 2, "datatypes", "NcDatatypeDescriptor", true, false,
                true},
    // The converter's values are null until read.
    PropertyRow{Property::Setting, Holder::Converter, kConverterLevel, 1, "", "", false, true, false,
                static_cast<int>(tarvo::settings::kSettingCount)},
    PropertyRow{Property::FirmwareVersion, Holder::Converter, kConverterLevel, 12, "firmwareVersion", "NcString", true,
                true},
    PropertyRow{Property::UcomVersion, Holder::Converter, kConverterLevel, 13, "ucomVersion", "NcString", true, true},
    PropertyRow{Property::UsbControl, Holder::Converter, kConverterLevel, 14, "usbControl", "NcBoolean", true, true},
    PropertyRow{Property::SettingsWord, Holder::Converter, kConverterLevel, 15, "settingsWord", "NcUint32", true, true},
    PropertyRow{Property::BeaconActive, Holder::IdentBeacon, 3, 1, "active", "NcBoolean", false},
};

constexpr const PropertyRow& RowOf(Property property)
{
    for (const PropertyRow& row : kProperties) {
        if (row.property == property)
            return row;
    }
    throw "a property without a row";  // not constant: a compile error where it is used so
}

// The converter's own properties' indexes on kConverterLevel (the first setting's for Setting).
constexpr int kFirmwareIndex = RowOf(Property::FirmwareVersion).index;
constexpr int kUcomIndex = RowOf(Property::UcomVersion).index;
constexpr int kUsbControlIndex = RowOf(Property::UsbControl).index;
constexpr int kWordIndex = RowOf(Property::SettingsWord).index;

// The row of property `level`p`index` of class `id`, declared there or by an
// ancestor; null when it has none.
const PropertyRow* FindPropertyRow(const ClassId& id, int level, int index);

}  // namespace tarvo::nmos
