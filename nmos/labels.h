// SPDX-License-Identifier: GPL-3.0-or-later
// The labels a user gave each converter's objects, kept per converter serial in
// the node's state directory so that they outlast a restart: one small file each,
// replaced whole (a temporary file, synced, renamed), so a crash leaves the old
// file or the new one, never half of one.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

namespace tarvo::nmos {

class LabelStore {
public:
    using Json = nlohmann::json;
    using Log = std::function<void(const std::string&)>;
    // A file larger than this is not ours (every label is at most 256 bytes).
    static constexpr std::size_t kMaxFile = 64 * 1024;

    // `dir` empty: nothing is kept beyond the run.
    LabelStore(std::string dir, Log log);

    bool Persistent() const { return !m_dir.empty(); }
    // What was kept for `key` (a converter's serial), or null: nothing kept, or a
    // file damaged or not ours (logged once, then left until the next Save replaces it).
    Json Load(const std::string& key);
    // Keeps `labels` for `key`; false when it could not (logged once until it can again).
    bool Save(const std::string& key, const Json& labels);
    // The file of `key`: its name made of the key's letters and digits, anything else escaped.
    std::string PathOf(const std::string& key) const;

private:
    std::string m_dir;
    Log m_log;
    std::set<std::string> m_refused;     // keys whose file was damaged or not ours (said once)
    std::set<std::string> m_unwritable;  // keys whose file could not be written (said once until it can)
};

}  // namespace tarvo::nmos
