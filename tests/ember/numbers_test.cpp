// SPDX-License-Identifier: GPL-3.0-or-later
// The converters' numbers: the table's text, and the file in the state folder
// as the provider reads and writes it, on a real file system.
#include "ember/numbers.h"
#include "ember/numbers_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarvo::ember::LoadNumbers;
using tarvo::ember::Numbers;
using tarvo::ember::SaveNumbers;
namespace fs = std::filesystem;

// Checks a table that gives each serial a lasting number, first in memory and then as a file in a
// temporary folder. Text goes through Numbers::Parse and Text, files through LoadNumbers and
// SaveNumbers, and a second parse or load stands in for the next run of the provider. Table builds
// the JSON by hand, so that the tests can also state tables the code itself must refuse. Failed
// loads are checked for their explanation and for leaving the file unchanged.
std::string Table(const std::string& next, const std::string& converters)
{
    // Both arguments go in as raw JSON, unquoted and unchecked: Table("2", "\"A\": 1") ends in
    // "next": 2, "converters": {"A": 1}}.
    return R"({"format": "tarvo-ember converter numbers", "version": 1, "next": )" + next +
           R"(, "converters": {)" + converters + "}}";
}

TEST(Numbers, ASerialKeepsItsNumberAndANewOneTakesOneNeverGiven)
{
    Numbers n;
    EXPECT_EQ(n.Give("A", false).number, 1u);
    // Without a serial there is nothing to keep the number under, yet it uses up 2, so B gets 3
    // and the written next is 4.
    EXPECT_EQ(n.Give("", false).number, 2u);
    EXPECT_EQ(n.Give("B", false).number, 3u);
    EXPECT_TRUE(n.Changed());
    std::string why;
    // The round trip through text is what a restart does: only what Text wrote is known to next.
    auto next = Numbers::Parse(n.Text(), &why);
    ASSERT_TRUE(next) << why;
    EXPECT_FALSE(next->Changed());
    EXPECT_EQ(next->Give("B", false).number, 3u);
    EXPECT_EQ(next->Give("A", false).number, 1u);
    EXPECT_FALSE(next->Changed()) << "nothing new to write";
    EXPECT_EQ(next->Give("C", false).number, 4u) << "2 was given for a run and is not given again";
    // The same serial twice in one run: the second cannot have the first's number.
    const auto twice = next->Give("A", false);
    // A keeps 1 for its first holder; the second gets the next free number after C's 4, and
    // runOnly says why it will not last.
    EXPECT_EQ(twice.number, 5u);
    EXPECT_FALSE(twice.runOnly.empty());
    // A serial that is not whole UTF-8 cannot be written down.
    EXPECT_FALSE(next->Give(std::string("\xff\xfe", 2), false).runOnly.empty());
    // One byte over the limit, the smallest length that must be turned down.
    EXPECT_FALSE(next->Give(std::string(Numbers::kMaxSerialBytes + 1, 'x'), false).runOnly.empty());
}

TEST(Numbers, AFullTableGivesNumbersForTheRunOnly)
{
    std::string converters;
    // Fills the table to its limit with "S1": 1, "S2": 2 and so on; every entry but the first
    // brings its own leading comma.
    for (std::size_t i = 1; i <= Numbers::kMaxSerials; ++i)
        converters += (i > 1 ? ", \"S" : "\"S") + std::to_string(i) + "\": " + std::to_string(i);
    std::string why;
    auto n = Numbers::Parse(Table(std::to_string(Numbers::kMaxSerials + 1), converters), &why);
    ASSERT_TRUE(n) << why;
    const auto g = n->Give("NEW", false);
    // A full table still hands out the next number, 1025, so the converter can be served; it just
    // is not entered, as the null SerialOf shows.
    EXPECT_EQ(g.number, Numbers::kMaxSerials + 1);
    EXPECT_NE(g.runOnly.find("holds 1024 serial numbers"), std::string::npos) << g.runOnly;
    EXPECT_EQ(n->SerialOf(g.number), nullptr);
}

TEST(Numbers, TextThatIsNotAWholeTableIsRefusedSayingWhy)
{
    // Each row breaks one rule. A number must lie from 1 to below next, so "A": 2 with next 2 is
    // refused. 2147483649 is two past the largest int32. The cut at 60 characters falls inside the
    // "next" key, leaving an unclosed string.
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"cut short", Table("3", R"("A": 1, "B": 2)").substr(0, 60), "not JSON"},
        {"another program's", R"({"format": "something else", "version": 1})", "not a table of converter numbers"},
        {"an array", "[1, 2]", "not a table of converter numbers"},
        {"a later version", R"({"format": "tarvo-ember converter numbers", "version": 2})", "another version"},
        {"no next", R"({"format": "tarvo-ember converter numbers", "version": 1, "converters": {}})", "\"next\""},
        {"next zero", Table("0", ""), "\"next\""},
        {"next past int32", Table("2147483649", ""), "\"next\""},
        {"number not given yet", Table("2", R"("A": 2)"), "not one that was given"},
        {"number zero", Table("2", R"("A": 0)"), "not one that was given"},
        {"number as text", Table("2", R"("A": "1")"), "not one that was given"},
        {"one number twice", Table("3", R"("A": 1, "B": 1)"), "two serial numbers hold number 1"},
        {"empty serial", Table("2", R"("": 1)"), "empty or too long"},
        {"too long", std::string(Numbers::kMaxText + 1, ' '), "longer than"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(Numbers::Parse(c.text, &why)) << c.name;
        // The reason is matched too, otherwise a row could pass by being refused for some other
        // defect.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

// A state folder of its own, removed afterwards.
struct Folder {
    Folder()
    {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // made.
        char name[] = "/tmp/tarvo-numbers-XXXXXX";
        path = mkdtemp(name);
    }
    ~Folder() { fs::remove_all(path); }
    std::string File() const { return path + "/converter-numbers.json"; }
    void Write(const std::string& text, mode_t mode = 0600) const
    {
        // The stream is a temporary, so the text is flushed and the file closed before chmod. The
        // mode is set explicitly because the umask would strip bits such as the group and others
        // write of 0666.
        std::ofstream(File()) << text;
        chmod(File().c_str(), mode);
    }
    // Follows a symbolic link, so for a linked file this is the target's text.
    std::string Read() const
    {
        std::stringstream s;
        s << std::ifstream(File()).rdbuf();
        return s.str();
    }
    std::string path;
};

TEST(NumbersFile, WrittenWholeOwnedByItsUserAndReadBack)
{
    Folder f;
    auto first = LoadNumbers(f.path);
    // No file yet is a normal first start: the numbers may be kept, and the note only tells of it.
    EXPECT_TRUE(first.keep) << first.note;
    EXPECT_NE(first.note.find("no converter numbers kept yet"), std::string::npos) << first.note;
    first.numbers.Give("SN0001", false);
    first.numbers.Give("SN0002", false);
    std::string error;
    ASSERT_TRUE(SaveNumbers(f.path, first.numbers, &error)) << error;
    struct stat st{};
    ASSERT_EQ(stat(f.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(f.File() + ".new")) << "the temporary file is renamed over it";
    const auto again = LoadNumbers(f.path);
    ASSERT_TRUE(again.keep) << again.note;
    // Asserted before the next line dereferences the pointer.
    ASSERT_TRUE(again.numbers.SerialOf(2));
    EXPECT_EQ(*again.numbers.SerialOf(2), "SN0002");
}

TEST(NumbersFile, ATemporaryFileLeftAsALinkIsReplacedNeverFollowed)
{
    Folder f;
    const std::string elsewhere = f.path + "/elsewhere";
    std::ofstream(elsewhere) << "keep me";
    // Planted under the temporary name SaveNumbers uses. Opening it for writing in place would
    // overwrite the file it points to.
    fs::create_symlink(elsewhere, f.File() + ".new");
    Numbers n;
    n.Give("SN0001", false);
    std::string error;
    ASSERT_TRUE(SaveNumbers(f.path, n, &error)) << error;
    std::stringstream s;
    s << std::ifstream(elsewhere).rdbuf();
    EXPECT_EQ(s.str(), "keep me");
    // Shows that the save went through as well, rather than merely sparing the other file.
    EXPECT_TRUE(LoadNumbers(f.path).numbers.SerialOf(1));
}

TEST(NumbersFile, ABadOrForeignFileIsRefusedAndLeftAsItIs)
{
    // A valid table, so the rows that use it can be refused only for their mode, link or owner.
    const std::string good = Table("2", R"("SN0001": 1)");
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
        bool link, foreign;
        const char* why;
    } cases[] = {
        {"damaged", "{\"format\": \"tarvo-ember conv", 0600, false, false, "not JSON"},
        {"another program's", "[]", 0600, false, false, "not a table"},
        {"writable by others", good, 0666, false, false, "others may write it"},
        {"writable by its group", good, 0620, false, false, "others may write it"},
        {"a link", good, 0600, true, false, "symbolic link"},
        {"another user's", good, 0600, false, true, "owned by user 65534"},
    };
    for (const auto& c : cases) {
        Folder f;
        if (c.link) {
            std::ofstream(f.path + "/target") << c.text;
            fs::create_symlink(f.path + "/target", f.File());
        } else {
            f.Write(c.text, c.mode);
        }
        // The chown happens inside this condition: as root it gives the file away and the row goes
        // on; otherwise the row is skipped, since the refusal could not be provoked.
        if (c.foreign && (geteuid() != 0 || chown(f.File().c_str(), 65534, 65534) != 0)) {
            std::cout << "  (" << c.name << " passed over: only root can give a file away)\n";
            continue;
        }
        const auto loaded = LoadNumbers(f.path);
        EXPECT_FALSE(loaded.keep) << c.name;
        EXPECT_NE(loaded.note.find(c.why), std::string::npos) << c.name << ": " << loaded.note;
        EXPECT_NE(loaded.note.find("last for this run only"), std::string::npos) << loaded.note;
        // Not even a readable, well-formed table is used when its file is refused: SN0001 must not
        // appear under 1.
        EXPECT_EQ(loaded.numbers.SerialOf(1), nullptr) << c.name;
        EXPECT_EQ(f.Read(), c.text) << c.name << ": left as it is";
    }
}

TEST(NumbersFile, AFolderThatIsNoneIsSaidAndNotKept)
{
    Folder f;
    const auto missing = LoadNumbers(f.path + "/absent");
    EXPECT_FALSE(missing.keep);
    EXPECT_NE(missing.note.find("No such file or directory"), std::string::npos) << missing.note;
    // An existing path of the wrong type, which needs another message than a missing one.
    std::ofstream(f.path + "/plain") << "";
    const auto plain = LoadNumbers(f.path + "/plain");
    EXPECT_FALSE(plain.keep);
    EXPECT_NE(plain.note.find("not a folder"), std::string::npos) << plain.note;
}

}  // namespace
