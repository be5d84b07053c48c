// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/model.h"

#include "device/protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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
    std::vector<uint8_t> in(std::max(request.size(), p::kFrameSize), 0);
    std::copy(request.begin(), request.end(), in.begin());
    const p::Header header = p::DecodeHeader(in);
    switch (header.command) {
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

    // Built in a whole frame; a report too short for a field goes without it.
    std::vector<uint8_t> answer(std::max(inputReportLength, p::kFrameSize), 0);
    p::EncodeHeader(answer, header);
    switch (header.command) {
    case p::kCmdI2cRead: {
        const p::I2cRequest r = p::DecodeI2cRequest(in);
        p::I2cAnswer a;
        if (r.address == p::kSettingsDevice && r.reg == p::kSettingsRegister)
            a.data = state.settings;
        else if (r.address == p::kSettingsDevice && r.reg == p::kFirmwareRegister)
            a.data = state.firmwareVersion;
        else if (r.address == p::kUsbCtrlDevice && r.reg == p::kUsbCtrlRegister)
            a.data = state.usbCtrl;
        else
            a.errorFlag = kErrorFlagValue;
        p::EncodeI2cAnswer(answer, header, a);
        break;
    }
    case p::kCmdI2cWrite: {
        const p::I2cRequest r = p::DecodeI2cRequest(in);
        p::I2cAnswer a;
        if (r.address == p::kSettingsDevice && r.reg == p::kSettingsRegister) {
            // Write protect makes the EEPROM ignore the write; the bus transaction still succeeds.
            if (!(state.gpioSecond & p::kWriteProtectBit))
                state.settings = r.data;
        } else {
            a.errorFlag = kErrorFlagValue;
        }
        p::EncodeI2cAnswer(answer, header, a);
        break;
    }
    case p::kCmdSpiRead: {
        const p::SpiRequest r = p::DecodeSpiRequest(in);
        p::EncodeSpiAnswer(answer, header, p::IsLedRegister(r) ? state.ledRegister : 0);
        break;
    }
    case p::kCmdSpiWrite: {
        const p::SpiRequest r = p::DecodeSpiRequest(in);
        if (p::IsLedRegister(r))
            state.ledRegister = r.value;
        break;
    }
    case p::kCmdGpioRead:
        if (p::IsGpioRequest(in))
            p::EncodeGpioAnswer(answer, header, {state.gpioFirst, state.gpioSecond});
        break;
    case p::kCmdGpioWrite:
        if (p::IsGpioRequest(in)) {
            const p::GpioWords words = p::DecodeGpioWords(in);
            state.gpioFirst = words.first;
            state.gpioSecond = words.second;
        }
        break;
    case p::kCmdVersion:
        p::EncodeVersionAnswer(answer, header, state.ucomVersion);
        break;
    default:
        break;
    }
    answer.resize(inputReportLength);
    return answer;
}

}  // namespace tarvo::sim
