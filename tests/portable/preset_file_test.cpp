// SPDX-License-Identifier: GPL-3.0-or-later
// Preset files through the platform's own file calls (POSIX or Win32): whole
// replacement, bounded reads, clear errors, UTF-8 names.
#include "cli/errors.h"
#include "cli/platform.h"
#include "cli/preset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using tarvo::cli::Error;

namespace {

std::string Utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A private folder that goes away with the object.
struct Folder {
    Folder()
    {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path = fs::temp_directory_path() / ("tarvo-preset-" + std::to_string(stamp));
        fs::create_directories(path);
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::size_t Entries() const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
    }
    fs::path path;
};

// The exit code of the Error that `call` throws; -1 when it throws none.
int CodeOf(const std::function<void()>& call, std::string* message = nullptr)
{
    try {
        call();
    } catch (const Error& e) {
        if (message)
            *message = e.what();
        return e.code();
    }
    return -1;
}

}  // namespace

TEST(PresetFile, ReplacesTheWholeFileAndLeavesNothingElse)
{
    Folder folder;
    // Non-ASCII names go through UTF-8 to the system's own (UTF-16 on Windows).
    const std::string path = Utf8(folder.path / fs::path(u8"St\u00FCdio \u20AC\U0001D11E.json"));
    tarvo::cli::WriteFileAtomically(path, std::string(5000, 'x'));
    tarvo::cli::WriteFileAtomically(path, "{\"Setup Level\": \"0IRE\"}\n");
    EXPECT_EQ(tarvo::cli::ReadPresetFile(path), "{\"Setup Level\": \"0IRE\"}\n");
    EXPECT_EQ(folder.Entries(), 1u);
    EXPECT_TRUE(fs::exists(fs::path(std::u8string(path.begin(), path.end()))));
}

TEST(PresetFile, AWriteIntoAMissingFolderFailsAndLeavesNothing)
{
    Folder folder;
    const std::string path = Utf8(folder.path / "missing" / "studio.json");
    std::string message;
    EXPECT_EQ(CodeOf([&] { tarvo::cli::WriteFileAtomically(path, "{}\n"); }, &message), tarvo::cli::kExitFailed);
    EXPECT_NE(message.find("studio.json"), std::string::npos) << message;
    EXPECT_EQ(folder.Entries(), 0u);
}

TEST(PresetFile, ReadsRefuseWhatIsNoPresetFile)
{
    Folder folder;
    const fs::path big = folder.path / "big.json";
    std::ofstream(big, std::ios::binary) << std::string(tarvo::cli::kMaxPresetBytes + 1, ' ');
    const fs::path exact = folder.path / "exact.json";
    std::ofstream(exact, std::ios::binary) << std::string(tarvo::cli::kMaxPresetBytes, ' ');

    struct Case {
        const char* name;
        fs::path path;
        const char* says;
    };
    const Case cases[] = {
        {"missing", folder.path / "none.json", "cannot open preset"},
        {"folder", folder.path, "preset"},
        {"one byte too large", big, "larger than"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(CodeOf([&] { tarvo::cli::ReadPresetFile(Utf8(c.path)); }, &message), tarvo::cli::kExitUsage)
            << c.name;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
    }
    EXPECT_EQ(tarvo::cli::ReadPresetFile(Utf8(exact)).size(), tarvo::cli::kMaxPresetBytes);
}

TEST(StopSignals, NoneIsPendingAndAWaitRunsOutItsTime)
{
    tarvo::cli::BlockStopSignals();
    EXPECT_FALSE(tarvo::cli::StopSignalPending());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tarvo::cli::WaitForStop(std::chrono::milliseconds(50)), tarvo::cli::StopWait::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}
