// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/device_manager.h"
#include "base/text.h"
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

using tarvo::sim::Identity;
using tarvo::sim::VirtualConverter;
using tarvo::testing::TempDir;

namespace {

// Several virtual converters, each on its own socket, in one directory.
struct Rack {
    explicit Rack(const std::vector<Identity>& identities)
    {
        for (std::size_t i = 0; i < identities.size(); ++i) {
            auto converter = std::make_unique<VirtualConverter>(identities[i]);
            const std::string path = dir.File("vc" + std::to_string(i) + ".sock");
            if (!converter->Listen(path))
                throw std::runtime_error("cannot listen on " + path);
            paths.push_back(path);
            converters.push_back(std::move(converter));
        }
    }
    CDeviceManager Manager() const
    {
        return CDeviceManager({std::make_shared<tarvo::hid::VirtualTransport>(paths)});
    }

    TempDir dir;
    std::vector<std::unique_ptr<VirtualConverter>> converters;
    std::vector<std::string> paths;
};

Identity WithSerial(const char* serial)
{
    Identity identity;
    identity.serial = serial;
    return identity;
}

}  // namespace

TEST(DeviceManager, EmptyWithoutConverters)
{
    CDeviceManager none(std::vector<std::shared_ptr<tarvo::hid::Transport>>{});
    none.Enumerate();
    EXPECT_EQ(none.GetCount(), 0);

    Rack rack({});
    auto manager = rack.Manager();
    manager.Enumerate();
    EXPECT_EQ(manager.GetCount(), 0);
}

TEST(DeviceManager, ListsOnlyTheSupportedModelInOrder)
{
    Identity otherProduct = WithSerial("P");
    otherProduct.productId = 0xA018;
    Identity otherVendor = WithSerial("V");
    otherVendor.vendorId = static_cast<uint16_t>(tarvo::device::VendorId + 1);
    Identity noSerial;
    noSerial.serial.reset();
    Rack rack({WithSerial("A"), otherProduct, WithSerial("B"), otherVendor, noSerial});
    auto manager = rack.Manager();
    manager.Enumerate();
    ASSERT_EQ(manager.GetCount(), 3);
    EXPECT_EQ(manager.GetDevice(0)->GetSerialNumber(), L"A");
    EXPECT_EQ(manager.GetDevice(1)->GetSerialNumber(), L"B");
    EXPECT_EQ(manager.GetDevice(2)->GetSerialNumber(), L"");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(manager.GetDevice(i)->GetDisplayName(), L"Tarvo N3 A");
        EXPECT_FALSE(manager.GetDevice(i)->IsOpen()) << "enumeration opens nothing";
    }
    EXPECT_EQ(manager.GetDevice(2)->GetDevicePath(), tarvo::text::Utf8ToWide(rack.paths[4]));
}

TEST(DeviceManager, OutOfRangeIndexThrowsAndChangesNothing)
{
    Rack rack({WithSerial("A"), WithSerial("B")});
    auto manager = rack.Manager();
    manager.Enumerate();
    const auto first = manager.GetDevice(0);
    for (int index : {2, -1, 1000}) {
        EXPECT_THROW(manager.GetDevice(index), std::out_of_range) << index;
        EXPECT_EQ(manager.GetCount(), 2);
    }
    EXPECT_EQ(manager.GetDevice(0), first);
}

TEST(DeviceManager, AReferenceOutlivesTheRebuild)
{
    Rack rack({WithSerial("A")});
    auto manager = rack.Manager();
    manager.Enumerate();
    std::shared_ptr<CDevice> kept = manager.GetDevice(0);
    ASSERT_EQ(kept.use_count(), 2);
    manager.Enumerate();
    ASSERT_EQ(manager.GetCount(), 1);
    EXPECT_NE(manager.GetDevice(0), kept) << "a rebuild makes new devices";
    EXPECT_EQ(kept.use_count(), 1);
    // The old device still works on its own.
    ASSERT_EQ(kept->Open(), S_OK);
    uint32_t word = 0;
    EXPECT_TRUE(kept->ReadSettings(word));
    EXPECT_TRUE(rack.converters[0]->LedBlinking());
    kept.reset();  // destroyed here: closes first
    EXPECT_FALSE(rack.converters[0]->LedBlinking());
}
