#include "fuzz/feed.h"

#include <string>
#include <vector>

namespace tarvo::fuzz {
namespace {

class FeedConnection : public tarvo::hid::Connection {
public:
    explicit FeedConnection(Feed& feed) : m_feed(feed) {}
    bool Write(std::span<const uint8_t> report) override { return m_feed.OnWrite(report); }
    tarvo::hid::ReadResult Read(std::span<uint8_t> buffer) override { return m_feed.Read(buffer); }
    void Cancel() override { m_feed.Cancel(); }

private:
    Feed& m_feed;
};

class FeedTransport : public tarvo::hid::Transport {
public:
    explicit FeedTransport(Feed& feed) : m_feed(feed) {}
    std::vector<tarvo::hid::DeviceInfo> Enumerate() override { return {}; }
    tarvo::hid::OpenResult Open(const std::string&) override
    {
        m_feed.Reopen();
        return {std::make_unique<FeedConnection>(m_feed), {}};
    }

private:
    Feed& m_feed;
};

// Input report lengths a converter may give: the protocol's least, the usual, longer than a frame.
constexpr uint16_t kInputLengths[] = {44, 64, 65, 127, 128, 129, 300};
// Output report lengths: the protocol's least, the usual.
constexpr uint16_t kOutputLengths[] = {15, 65};

}  // namespace

Converter::Converter(uint16_t inputLength, uint16_t outputLength) : feed(inputLength)
{
    tarvo::hid::DeviceInfo info;
    info.path = "fuzz";
    info.vendorId = tarvo::device::VendorId;
    info.productId = tarvo::device::kProductId;
    info.inputReportLength = inputLength;
    info.outputReportLength = outputLength;
    device = std::make_unique<CDevice>(std::make_shared<FeedTransport>(feed), info);
    device->SetPauseHook([](std::chrono::milliseconds) {});
    if (device->Open() != S_OK)
        __builtin_trap();  // the lengths above are all long enough
}

Converter& ConverterFor(uint8_t choice)
{
    static std::array<std::unique_ptr<Converter>, std::size(kInputLengths) * std::size(kOutputLengths)> converters;
    const std::size_t in = choice % std::size(kInputLengths);
    const std::size_t out = (choice >> 7) & 1;
    std::unique_ptr<Converter>& c = converters[in * std::size(kOutputLengths) + out];
    if (!c)
        c = std::make_unique<Converter>(kInputLengths[in], kOutputLengths[out]);
    return *c;
}

void Run(CDevice& device, int operation)
{
    bool enabled = false;
    uint32_t word = 0, first = 0, second = 0;
    uint8_t byte = 0;
    switch (operation) {
    case 0: device.GetUsbCtrlMode(enabled); break;
    case 1: device.ReadSettings(word); break;
    case 2: device.WriteSettings(0x5A5A5A5A); break;
    case 3: device.ReadFirmwareVersion(word); break;
    case 4: device.VER(word); break;
    case 5: device.GPIOR(first, second); break;
    case 6: device.SPIR(byte); break;
    case 7: device.IICRe(byte); break;
    case 8: device.BlinkLED(true); break;
    default: device.BlinkLED(false); break;
    }
}

void Reopen(CDevice& device)
{
    device.Close();
    if (device.Open() != S_OK)
        __builtin_trap();
}

}  // namespace tarvo::fuzz
