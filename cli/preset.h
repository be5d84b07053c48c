// Presets: a JSON object of setting labels to entry texts, a subset allowed.
#pragma once

#include "cli/names.h"

#include <cstdint>
#include <string>

namespace tarvo::cli {

// Preset files larger than this are refused unread.
inline constexpr std::size_t kMaxPresetBytes = 1024 * 1024;

// Reads and validates the whole file; throws Error(kExitUsage) for an unreadable
// file, bad JSON, a value that is not a string or an unknown setting or entry.
Changes ReadPreset(const std::string& path);

// The preset text for `word`: every setting whose field has an entry, in list
// order; `skipped` gets the labels left out.
std::string PresetText(uint32_t word, std::vector<std::string>* skipped);

// Replaces `path` with `text` so that it holds either the old or the new content,
// never part of one: a temporary file in the same folder, fsync, rename.
// Throws Error(kExitFailed) on failure and leaves no temporary file behind.
void WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace tarvo::cli
