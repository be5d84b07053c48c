// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

#ifdef TARVO_DEVICE_TESTS_UHID
#include "hid/linux/hidraw_transport.h"
#include "tests/kernel/uhid_converter.h"

#include <poll.h>
#endif

namespace tarvo::testing {

std::vector<uint8_t> VendorDescriptor(uint16_t inputBytes, uint16_t outputBytes)
{
    // Appended a byte at a time: GCC 12 at -O3 takes an initializer-list insert
    // for an out-of-bounds copy (-Warray-bounds).
    std::vector<uint8_t> d;
    auto put = [&d](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            d.push_back(b);
    };
    auto count = [&put](uint16_t n) { put({0x96, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)}); };
    put({0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08});
    count(inputBytes);
    put({0x09, 0x01, 0x81, 0x02});
    count(outputBytes);
    put({0x09, 0x01, 0x91, 0x02, 0xC0});
    return d;
}

bool OnHidraw()
{
    const char* value = std::getenv("TARVO_DEVICE_TESTS_ON_HIDRAW");
    return value && std::string_view(value) == "1";
}

Bench::Bench(sim::Identity identity, sim::State state) : converter(std::move(identity), state)
{
    const std::string path = dir.File("vc.sock");
    std::string error;
    if (!converter.Listen(path, &error))
        throw std::runtime_error("cannot serve a virtual converter: " + error);
    if (!OnHidraw()) {
        transport = std::make_shared<hid::VirtualTransport>(std::vector<std::string>{path});
        const auto found = transport->Enumerate();
        if (found.size() != 1)
            throw std::runtime_error("virtual converter not found");
        info = found[0];
        return;
    }
#ifdef TARVO_DEVICE_TESTS_UHID
    static int plugs = 0;
    const int fd = kernel::ConnectVirtualConverter(path, &error);
    if (fd >= 0)
        uhid = kernel::UhidConverter::Plug(fd, "tarvo-device-test/" + std::to_string(getpid()) + "/" +
                                                   std::to_string(++plugs), &error);
    if (!uhid)
        throw std::runtime_error("cannot plug the converter in through uhid: " + error);
    const std::string node = uhid->WaitForNode(std::chrono::seconds(10));
    transport = std::make_shared<hid::HidrawTransport>();
    for (const hid::DeviceInfo& found : transport->Enumerate()) {
        if (found.path == node) {
            info = found;
            return;
        }
    }
    throw std::runtime_error("no hidraw node for the uhid converter (" + node + ")");
#else
    throw std::runtime_error("TARVO_DEVICE_TESTS_ON_HIDRAW=1, but this build has no uhid");
#endif
}

Bench::~Bench() = default;

void Bench::StopConverter()
{
    converter.Stop();
#ifdef TARVO_DEVICE_TESTS_UHID
    if (uhid) {
        pollfd gone{uhid->GoneFd(), POLLIN, 0};
        if (poll(&gone, 1, 10000) != 1)
            throw std::runtime_error("the uhid converter was still plugged in 10 s after its converter stopped");
    }
#endif
}

std::shared_ptr<CDevice> Bench::MakeDevice()
{
    return std::make_shared<CDevice>(transport, info);
}

std::vector<std::vector<uint8_t>> Bench::Requests() const
{
    std::vector<std::vector<uint8_t>> requests;
    for (const auto& frame : converter.Frames())
        requests.push_back(frame.bytes);
    return requests;
}

std::vector<std::vector<uint8_t>> CountedFrom(uint8_t first, std::vector<std::vector<uint8_t>> requests)
{
    if (requests.empty() || requests[0].size() <= protocol::kOffSeqno)
        return requests;
    const uint8_t shift = static_cast<uint8_t>(requests[0][protocol::kOffSeqno] - first);
    for (auto& request : requests)
        if (request.size() > protocol::kOffSeqno)
            request[protocol::kOffSeqno] = static_cast<uint8_t>(request[protocol::kOffSeqno] - shift);
    return requests;
}

std::vector<std::wstring> Messages(const CDevice& device)
{
    std::vector<std::wstring> messages;
    for (const std::wstring& line : device.GetLog()) {
        const auto close = line.find(L"] ");
        messages.push_back(close == std::wstring::npos ? line : line.substr(close + 2));
    }
    return messages;
}

}  // namespace tarvo::testing
