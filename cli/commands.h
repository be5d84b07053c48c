// SPDX-License-Identifier: GPL-3.0-or-later
// The commands behind Run, and what they share. Internal to cli/.
#pragma once

#include "cli/names.h"
#include "cli/output.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::cli {

// How long a command waits, by default, for a converter another program holds.
inline constexpr double kDefaultWaitSeconds = 3;
inline constexpr double kMaxWaitSeconds = 3600;

struct CommonOptions {
    std::vector<std::string> devices;  // -d, repeatable: index, serial, path, port or "all"
    bool all = false;                  // --all, or -d all
    bool json = false;
    bool trace = false;
    bool log = false;
    double waitSeconds = kDefaultWaitSeconds;  // --wait: for a converter another program holds
};

struct SimulateOptions {
    std::string socket;
    std::optional<std::string> switchPosition, settings, firmware, ucom, serial, vendorId, productId, port;
    bool noSerial = false;
    bool locked = false;
    std::vector<std::string> faults;
    std::optional<long> latencyUs;  // --latency: answers at the next 1 ms bus frame plus this
};

// Offline.
int CmdDecode(const CommonOptions& o, const std::string& word);
int CmdCompose(const CommonOptions& o, const std::vector<std::string>& assignments);

// With converters; those that use one run on each chosen converter at once.
int CmdList(const CommonOptions& o);
int CmdInfo(const CommonOptions& o);
// With `names`, only those settings (a unique prefix will do).
int CmdGet(const CommonOptions& o, const std::vector<std::string>& names);
int CmdSet(const CommonOptions& o, const std::vector<std::string>& assignments, bool dryRun);
int CmdSave(const CommonOptions& o, const std::string& file);
// `file`, or, with `dir`, the preset each converter's serial number or port picks there.
int CmdLoad(const CommonOptions& o, const std::string& file, const std::string& dir, bool dryRun);
int CmdCheck(const CommonOptions& o, const std::string& file);
int CmdIdentify(const CommonOptions& o, int seconds);
int CmdMonitor(const CommonOptions& o);

int CmdSimulate(const SimulateOptions& o);

// Every setting of `word` for output: label, kebab name, entry (or none) and field.
Json SettingsJson(uint32_t word);
// The same as aligned text lines.
std::string SettingsText(uint32_t word);

// Every JSON document carries this as "format_version": each top-level object,
// and each item of a top-level array. Raised only when a field changes meaning
// or goes away; new fields keep it.
inline constexpr int kJsonFormatVersion = 1;
// `doc` with "format_version" first (in each item, for an array).
Json Versioned(const Json& doc);
// Prints a document on stdout, versioned.
void PrintJson(const Json& doc);

// An unsigned number in [0, max]: decimal or 0x-prefixed hexadecimal.
uint32_t ParseNumber(const std::string& text, uint32_t max, const std::string& what);

}  // namespace tarvo::cli
