// SPDX-License-Identifier: GPL-3.0-or-later
// Presets: a JSON object of setting labels to entry texts, a subset allowed.
#pragma once

#include "cli/names.h"

#include <cstdint>
#include <string>

namespace tarvo::cli {

// Preset files larger than this are refused unread.
inline constexpr std::size_t kMaxPresetBytes = 1024 * 1024;

// Reads and validates the whole file ("-": standard input); throws
// Error(kExitUsage) for an unreadable file, bad JSON, bytes after the object, a
// key given twice, a value that is not a string or an unknown setting or entry.
Changes ReadPreset(const std::string& path);
// The preset text alone, validated as ReadPreset does; `name` is for messages.
Changes ParsePreset(const std::string& text, const std::string& name);

// The preset a converter gets from `dir`: <serial>.json, else port-<port>.json,
// else default.json, the first that exists. A serial number or port that is
// not a plain file name (a '/', a leading '.') is not used for a name.
// Throws Error(kExitUsage) when none exists.
std::string PresetFor(const std::string& dir, const std::string& serial, const std::string& port);

// The preset text for `word`: every setting whose field has an entry, in list
// order; `skipped` gets the labels left out.
std::string PresetText(uint32_t word, std::vector<std::string>* skipped);

// Replaces `path` with `text` so that it holds either the old or the new content,
// never part of one: a temporary file in the same folder, fsync, rename. A
// symbolic link is written through: its target is replaced, in the target's
// folder. Anything but a regular file or a new one is refused (kExitUsage).
// Throws Error(kExitFailed) on failure and leaves no temporary file behind.
void WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace tarvo::cli
