#include "sim/virtual_converter.h"

#include "device/protocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The firmware model alone: no socket, no thread, so it builds wherever the tool does.
namespace tarvo::sim {

namespace p = tarvo::protocol;

namespace {

constexpr uint8_t kErrorFlagValue = 0x01;

}  // namespace

std::vector<uint8_t> DefaultReportDescriptor()
{
    return {
        0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8 bits)
        0x95, 0x40,        //   Report Count (64)
        0x09, 0x01,        //   Usage (1)
        0x81, 0x02,        //   Input (Data, Variable, Absolute)
        0x95, 0x40,        //   Report Count (64)
        0x09, 0x02,        //   Usage (2)
        0x91, 0x02,        //   Output (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
}

std::vector<uint8_t> Answer(State& state, const std::vector<uint8_t>& request, std::size_t inputReportLength)
{
    // Bytes past the end of a short request read as 0, as in a cleared frame.
    auto at = [&](std::size_t i) -> uint8_t { return i < request.size() ? request[i] : 0; };
    auto u32At = [&](std::size_t i) -> uint32_t {
        return uint32_t{at(i)} | uint32_t{at(i + 1)} << 8 | uint32_t{at(i + 2)} << 16 | uint32_t{at(i + 3)} << 24;
    };
    const uint8_t command = at(p::kOffCommand);
    switch (command) {
    case p::kCmdI2cRead:
    case p::kCmdI2cWrite:
    case p::kCmdGpioWrite:
    case p::kCmdGpioRead:
    case p::kCmdSpiWrite:
    case p::kCmdSpiRead:
    case p::kCmdVersion:
        break;
    default:
        return {};
    }

    std::vector<uint8_t> answer(inputReportLength, 0);
    // A report too short for a field simply goes without it.
    auto put8 = [&](std::size_t i, uint8_t v) {
        if (i < answer.size())
            answer[i] = v;
    };
    auto put32 = [&](std::size_t i, uint32_t v) {
        for (std::size_t k = 0; k < 4; ++k)
            put8(i + k, static_cast<uint8_t>(v >> (8 * k)));
    };
    put8(p::kOffReportId, 0);
    put8(p::kOffCommand, command);
    put8(p::kOffSeqno, at(p::kOffSeqno));

    const bool spiLed = at(p::kOffSpiBus) == p::kSpiBus && at(p::kOffSpiChip) == p::kSpiChip;
    const bool gpio = at(p::kOffGpioSelect) == p::kGpioSelect;
    const uint8_t address = at(p::kOffI2cAddress);
    const uint32_t reg = u32At(p::kOffI2cRegister);
    switch (command) {
    case p::kCmdI2cRead:
        if (address == p::kSettingsDevice && reg == p::kSettingsRegister)
            put32(p::kOffI2cData, state.settings);
        else if (address == p::kSettingsDevice && reg == p::kFirmwareRegister)
            put32(p::kOffI2cData, state.firmwareVersion);
        else if (address == p::kUsbCtrlDevice && reg == p::kUsbCtrlRegister)
            put8(p::kOffI2cData, state.usbCtrl);
        else
            put8(p::kOffErrorFlag, kErrorFlagValue);
        break;
    case p::kCmdI2cWrite:
        if (address == p::kSettingsDevice && reg == p::kSettingsRegister) {
            // Write protect makes the EEPROM ignore the write; the bus transaction still succeeds.
            if (!(state.gpioSecond & p::kWriteProtectBit))
                state.settings = u32At(p::kOffI2cData);
        } else {
            put8(p::kOffErrorFlag, kErrorFlagValue);
        }
        break;
    case p::kCmdSpiRead:
        put8(p::kOffSpiValue, spiLed ? state.ledRegister : 0);
        break;
    case p::kCmdSpiWrite:
        if (spiLed)
            state.ledRegister = at(p::kOffSpiValue);
        break;
    case p::kCmdGpioRead:
        if (gpio) {
            put32(p::kOffGpioFirst, state.gpioFirst);
            put32(p::kOffGpioSecond, state.gpioSecond);
        }
        break;
    case p::kCmdGpioWrite:
        if (gpio) {
            state.gpioFirst = u32At(p::kOffGpioFirst);
            state.gpioSecond = u32At(p::kOffGpioSecond);
        }
        break;
    case p::kCmdVersion:
        put32(p::kOffVersion, state.ucomVersion);
        break;
    default:
        break;
    }
    return answer;
}

}  // namespace tarvo::sim
