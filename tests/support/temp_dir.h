// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests and the benchmarks share that is not the product's.
#pragma once

#include <string>

namespace tarvo::testing {

// A private (0700) directory, removed with all it holds at the end. It is
// under /tmp, not TMPDIR: socket paths in it must stay within 107 bytes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tarvo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace tarvo::testing
