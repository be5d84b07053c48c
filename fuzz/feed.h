// SPDX-License-Identifier: GPL-3.0-or-later
// The device fuzz targets' converters (feed.cpp): open CDevices whose
// transport hands the reader the fuzzer's bytes as input reports. A target
// chooses what each input's operations are.
#pragma once

#include "device/device.h"

#include <cstddef>
#include <cstdint>

namespace tarvo::fuzz {

// The device's operations a target may run: commands, a settings read and
// write, the identify LED.
inline constexpr int kOperations = 10;
void Run(CDevice& device, int operation);  // operation: 0 to kOperations - 1

// Closed and opened again: the reader ends and starts afresh.
void Reopen(CDevice& device);

// Plays one input: data[0] chooses the converter and the rest feeds it;
// `operate(device, choice)` runs one to four times, each choice from 0 to
// `last` as the input says.
void Play(const uint8_t* data, std::size_t size, int last, void (*operate)(CDevice& device, int choice));

}  // namespace tarvo::fuzz
