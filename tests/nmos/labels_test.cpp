// SPDX-License-Identifier: GPL-3.0-or-later
// Labels kept per converter serial in a real directory: read back, replaced whole,
// a damaged or foreign file ignored and said once, a serial never naming a path.
#include "nmos/control.h"
#include "nmos/labels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tarvo::nmos::Json;
using tarvo::nmos::LabelStore;

// A fresh directory for one test, removed with its contents when the object goes out of scope. It
// must not be copied: both copies would remove the same directory.
struct Dir {
    fs::path path;
    Dir()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // string literal.
        char name[] = "/tmp/tarvo-labels-XXXXXX";
        path = mkdtemp(name);
    }
    ~Dir()
    {
        // The error_code overloads keep the destructor from throwing on a filesystem error.
        // Permissions come back first, since remove_all cannot empty a directory its owner may not
        // write to.
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    // Counts direct entries only, of whatever kind, so a temporary file left behind by a save
    // would show up here.
    std::size_t Files() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {})); }
};

struct Logged {
    std::vector<std::string> lines;
    // The returned function holds a pointer to this object, so each test declares its Logged
    // before the store that uses it.
    LabelStore::Log Sink()
    {
        return [this](const std::string& s) { lines.push_back(s); };
    }
};

const Json kLabels = {{"userLabel", {{"converter", "Camera 3 embed"}, {"root", nullptr}}}, {"deviceName", "Rack 4"}};

TEST(LabelStore, KeepsPerSerialAndReplacesWhole)
{
    Dir dir;
    Logged log;
    LabelStore store(dir.path.string(), log.Sink());
    EXPECT_TRUE(store.Load("TVN3A-0001").is_null()) << "nothing kept yet";
    ASSERT_TRUE(store.Save("TVN3A-0001", kLabels));
    ASSERT_TRUE(store.Save("TVN3A-0002", {{"deviceName", "other"}}));
    // A second store on the same directory has only the disk to read from, so this checks the file
    // and not anything the first store may remember.
    EXPECT_EQ(LabelStore(dir.path.string(), log.Sink()).Load("TVN3A-0001"), kLabels) << "a later run reads it";
    ASSERT_TRUE(store.Save("TVN3A-0001", {{"deviceName", "Rack 5"}}));
    EXPECT_EQ(store.Load("TVN3A-0001"), (Json{{"deviceName", "Rack 5"}}));
    // Three saves over two serials leave two files: the second save for TVN3A-0001 took the place
    // of the first.
    EXPECT_EQ(dir.Files(), 2u) << "no temporary file is left";
    EXPECT_EQ(fs::status(store.PathOf("TVN3A-0001")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(log.lines.empty());
}

TEST(LabelStore, DamagedForeignOrHugeFilesAreIgnoredAndSaidOnce)
{
    // Each content is put where the store looks for S1. The binary case passes its length of 3,
    // because a string built from the pointer alone would end at the leading NUL and be empty.
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"cut short", R"({"format": "tarvo-nmos labels", "serial": "S1", "labels": {"deviceN)"},
        {"not ours", R"({"name": "something else"})"},
        {"another converter's", R"({"format": "tarvo-nmos labels", "serial": "S2", "labels": {}})"},
        {"too large", std::string(LabelStore::kMaxFile + 1, ' ') + "{}"},
        {"binary", std::string("\0\xff\xfe", 3)},
    };
    for (const Case& c : cases) {
        Dir dir;
        Logged log;
        LabelStore store(dir.path.string(), log.Sink());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Load opens the file.
        std::ofstream(store.PathOf("S1"), std::ios::binary) << c.content;
        EXPECT_TRUE(store.Load("S1").is_null()) << c.what;
        EXPECT_TRUE(store.Load("S1").is_null()) << c.what;
        EXPECT_EQ(log.lines.size(), 1u) << c.what << ": said once";
        EXPECT_TRUE(store.Save("S1", kLabels)) << c.what << ": replaced when next set";
        EXPECT_EQ(store.Load("S1"), kLabels) << c.what;
    }
}

TEST(LabelStore, ASerialNeverNamesAPath)
{
    Dir dir;
    Logged log;
    LabelStore store(dir.path.string(), log.Sink());
    // Parent steps, an absolute path, characters awkward in a file name, a name longer than the
    // 255 bytes common filesystems allow, and no name at all.
    for (const std::string& serial : std::vector<std::string>{"../../etc/x", "/abs", "a b%", std::string(300, 'A'), ""}) {
        const fs::path file = store.PathOf(serial);
        EXPECT_EQ(file.parent_path(), dir.path) << serial;
        ASSERT_TRUE(store.Save(serial, kLabels)) << serial;
        EXPECT_EQ(store.Load(serial), kLabels) << serial;
    }
    // Five serials, five files: no two of them were mapped to the same name.
    EXPECT_EQ(dir.Files(), 5u);
}

TEST(LabelStore, UnwritableOrNoDirectory)
{
    Dir dir;
    Logged log;
    // The parent directory does not exist, which makes the save fail even for root, whom
    // permission bits would not stop.
    LabelStore store((dir.path / "missing").string(), log.Sink());
    EXPECT_FALSE(store.Save("S1", kLabels));
    EXPECT_FALSE(store.Save("S1", kLabels));
    EXPECT_EQ(log.lines.size(), 1u) << "said once until it can be written";
    // With an empty directory name nothing is kept, yet Save still returns true; only Persistent
    // tells the two situations apart.
    LabelStore none("", log.Sink());
    EXPECT_FALSE(none.Persistent());
    EXPECT_TRUE(none.Save("S1", kLabels));
    EXPECT_TRUE(none.Load("S1").is_null());
}

TEST(ControlLabels, RestoreTakesWhatASetWouldTake)
{
    tarvo::nmos::Control control("S1", "S1", {});
    Json labels = control.Labels();
    EXPECT_EQ(labels["userLabel"]["converter"], "S1");
    labels["userLabel"]["converter"] = "Camera 3";
    labels["userLabel"]["DeviceManager"] = "mgr";
    labels["userLabel"]["nonexistent"] = "x";
    labels["deviceName"] = "Rack 4";
    labels["deviceRole"] = std::string(257, 'x');  // longer than a Set takes
    labels["userInventoryCode"] = 42;              // not a string
    // Entries are judged one by one: the unknown key, the overlong string and the number are
    // dropped while their valid neighbours take effect.
    control.Restore(labels);
    const Json now = control.Labels();
    EXPECT_EQ(now["userLabel"]["converter"], "Camera 3");
    EXPECT_EQ(now["userLabel"]["DeviceManager"], "mgr");
    EXPECT_FALSE(now["userLabel"].contains("nonexistent"));
    EXPECT_EQ(now["deviceName"], "Rack 4");
    EXPECT_TRUE(now["deviceRole"].is_null());
    EXPECT_TRUE(now["userInventoryCode"].is_null());
    control.Restore(Json::parse("[1, 2]"));
    EXPECT_EQ(control.Labels(), now) << "what is not an object changes nothing";
}

}  // namespace
