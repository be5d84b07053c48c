// SPDX-License-Identifier: GPL-3.0-or-later
// What scripts and monitoring rely on: which converters a command takes, the
// shape of its JSON, its exit codes and the causes it gives.
#include "tests/cli/cli_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace tarvo::clitest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kOk = 0, kUsage = 2, kNotFound = 3, kMismatch = 6, kInUse = 8;

class Contracts : public ::testing::Test {
protected:
    TempDir m_dir;
};

TEST_F(Contracts, SaveTakesOneConverterHoweverTheyAreNamed)
{
    Simulator a(m_dir, "a"), b(m_dir, "b", {"--serial", "VC0002", "--settings", "0x0505D9A9"});
    const std::string devices = a.socket() + ":" + b.socket();
    const std::string file = m_dir.File("house.json");
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"-d", "all", "save", file}, kUsage},
        {{"--all", "save", file}, kUsage},
        {{"-d", "all", "save", "-"}, kUsage},
        {{"-d", "0", "-d", "serial:VC0002", "save", file}, kUsage},
        {{"-d", "0", "-d", "index:0", "save", file}, kOk},  // one converter, named twice
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        std::filesystem::remove(file);
        const Result r = RunTool(c.args, devices);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == kUsage) {
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("save writes one converter's settings"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(json::parse(ReadFile(file))["Video Input Source"], "HDMI");
        }
    }
    EXPECT_EQ(a.Count("LED on") + b.Count("LED on"), 1) << "a refused save opened a converter";
}

TEST_F(Contracts, JsonHasOneShapePerWayOfNamingConverters)
{
    Simulator a(m_dir, "a");
    // -d all is --all whether one converter is plugged in or several.
    for (const auto& name : {std::vector<std::string>{"-d", "all"}, std::vector<std::string>{"--all"}}) {
        std::vector<std::string> args = name;
        args.insert(args.end(), {"--json", "get"});
        const Result r = RunTool(args, a.socket());
        ASSERT_EQ(r.code, kOk) << r.err;
        const json doc = json::parse(r.out);
        ASSERT_TRUE(doc.is_array()) << r.out;
        ASSERT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc[0]["format_version"], 1);
        EXPECT_EQ(doc[0]["exit"], 0);
        EXPECT_EQ(doc[0]["result"]["word"], "0x050499A9");

        args = name;
        args.push_back("info");
        EXPECT_EQ(RunTool(args, a.socket()).out.rfind("== converter 0 (serial VC0001", 0), 0u);
    }
    const Result one = RunTool({"--json", "get"}, a.socket());
    const json doc = json::parse(one.out);
    ASSERT_TRUE(doc.is_object()) << one.out;
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["word"], "0x050499A9");
    // The offline commands and list carry the version too.
    EXPECT_EQ(json::parse(RunTool({"--json", "decode", "5"}, "").out)["format_version"], 1);
    EXPECT_EQ(json::parse(RunTool({"--json", "list"}, a.socket()).out)["format_version"], 1);
}

TEST_F(Contracts, FailuresUnderJsonAreJson)
{
    Simulator off(m_dir, "off", {"--switch", "8"});
    struct Case {
        std::vector<std::string> args;
        std::string devices;
        int code;
        bool device;  // the failure belongs to a converter
        std::string part;
    };
    const Case cases[] = {
        {{"--json", "set", "frame-sync=on"}, off.socket(), 4, true, "USB control is disabled"},
        {{"--json", "get"}, m_dir.File("nobody.sock"), kNotFound, false, "no converter found"},
        {{"--json", "get", "bogus"}, off.socket(), kUsage, false, "unknown setting"},
        {{"--json", "--wait", "x", "get"}, off.socket(), kUsage, false, "--wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Result r = RunTool(c.args, c.devices);
        EXPECT_EQ(r.code, c.code) << r.err;
        const json doc = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["format_version"], 1);
        EXPECT_EQ(doc["exit"], c.code);
        EXPECT_EQ(doc["device"].is_object(), c.device) << r.out;
        EXPECT_NE(doc["error"].get<std::string>().find(c.part), std::string::npos) << r.out;
        // The line on stderr stays.
        EXPECT_NE(r.err.find("tarvonctl: "), std::string::npos);
    }
}

TEST_F(Contracts, AnEmptyPresetIsRefused)
{
    Simulator a(m_dir, "a");
    WriteFile(m_dir.File("empty.json"), "{}");
    for (const char* command : {"check", "load"}) {
        SCOPED_TRACE(command);
        const Result r = RunTool({command, m_dir.File("empty.json")}, a.socket());
        EXPECT_EQ(r.code, kUsage) << r.out;
        EXPECT_NE(r.err.find("names no setting"), std::string::npos) << r.err;
    }
    EXPECT_EQ(a.Count("LED on"), 0) << "the converter was opened for an empty preset";
}

TEST_F(Contracts, ListSaysWhyAConverterItWasToldAboutIsMissing)
{
    Simulator a(m_dir, "a");
    const Result r = RunTool({"list"}, a.socket() + ":" + (m_dir.File("gone.sock")));
    EXPECT_EQ(r.code, kOk);
    EXPECT_NE(r.out.find("0: Tarvo N3 A  serial VC0001"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tarvonctl: note: virtual converter " + (m_dir.File("gone.sock")) + ": cannot connect"),
              std::string::npos)
        << r.err;

    const Result none = RunTool({"list"}, m_dir.File("gone.sock"));
    EXPECT_EQ(none.out, "No converter found.\n");
    EXPECT_NE(none.err.find("cannot connect (No such file or directory)"), std::string::npos) << none.err;

    // One that says it is another device: named, with the ids it gave.
    struct Case {
        const char* option;
        const char* id;
        const char* seen;
    };
    for (const Case& c : {Case{"--vendor-id", "0x1234", "1234:"}, Case{"--product-id", "0xa018", ":a018"}}) {
        SCOPED_TRACE(c.option);
        Simulator other(m_dir, std::string("other") + c.option, {c.option, c.id});
        const Result listed = RunTool({"list"}, a.socket() + ":" + other.socket());
        EXPECT_EQ(listed.code, kOk);
        EXPECT_EQ(CountOf(listed.out, "serial VC0001"), 1) << listed.out;
        const std::string note = "tarvonctl: note: virtual converter " + other.socket() + ": left out: it says it is ";
        ASSERT_NE(listed.err.find(note), std::string::npos) << listed.err;
        EXPECT_NE(listed.err.find(c.seen, listed.err.find(note)), std::string::npos) << listed.err;
        EXPECT_NE(listed.err.find("not a Tarvo N3 A"), std::string::npos) << listed.err;
    }
}

TEST_F(Contracts, SetAndLoadJsonAlwaysCarryConfirmed)
{
    Simulator a(m_dir, "a");
    for (const auto& args : {std::vector<std::string>{"--json", "set", "frame-sync=off"},
                             std::vector<std::string>{"--json", "set", "frame-sync=on", "--dry-run"},
                             std::vector<std::string>{"--json", "set", "frame-sync=on"}}) {
        SCOPED_TRACE(args.back());
        const Result r = RunTool(args, a.socket());
        ASSERT_EQ(r.code, kOk) << r.err;
        const json doc = json::parse(r.out);
        ASSERT_TRUE(doc.contains("confirmed")) << r.out;
        EXPECT_EQ(doc["confirmed"], doc["verified"]);
    }
}

TEST_F(Contracts, UsageErrorsExitTwo)
{
    Simulator a(m_dir, "a"), b(m_dir, "b", {"--serial", "VC0001"});
    const std::string devices = a.socket() + ":" + b.socket();
    struct Case {
        std::vector<std::string> args;
        std::string part;
    };
    const Case cases[] = {
        {{"-d", "seral:VC0001", "info"}, "unknown form \"seral:\""},
        {{"-d", "index:x", "info"}, "\"index:x\" names no index"},
        {{"-d", "0", "list"}, "list takes no -d or --all: it shows every converter found"},
        {{"--all", "monitor"}, "monitor takes no -d"},
        {{"-d", "1", "decode", "0x050499A9"}, "decode takes no -d or --all: it opens no converter"},
        {{"-d", "all", "compose", "frame-sync=off"}, "compose takes no -d"},
        {{"--wait", "nan", "info"}, "--wait"},
        {{"--wait", "inf", "info"}, "--wait"},
        {{"save", ""}, "save needs a file name"},
        {{"decode", " 5"}, "bad settings word"},
        {{"help", "bogus"}, "unknown command \"bogus\""},
        {{"get", "nonsense"}, "unknown setting"},
        // The argument parser's refusals, in this program's words.
        {{"info", "extra"}, "tarvonctl: unexpected argument \"extra\" (see --help)"},
        {{"get", "--bogus"}, "tarvonctl: unknown option \"--bogus\""},
        {{"--wait", "abc", "info"}, "tarvonctl: --wait cannot take \"abc\""},
        {{"set", "--dry-run"}, "tarvonctl: missing NAME=VALUE"},
        {{"identify", "--seconds", "x"}, "tarvonctl: --seconds takes a whole number from 1 to 86400, not \"x\""},
        {{"info", "-d"}, "tarvonctl: --device needs a value (DEVICE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const Result r = RunTool(c.args, devices);
        EXPECT_EQ(r.code, kUsage) << r.out << r.err;
        EXPECT_NE(r.err.find(c.part), std::string::npos) << r.err;
        for (const char* library : {"The following", "Could not convert", "is required", "required", "Value "})
            EXPECT_EQ(r.err.find(library), std::string::npos) << r.err;
    }
    // A shared serial number is refused with the forms that can tell the two apart.
    const Result shared = RunTool({"-d", "serial:VC0001", "info"}, devices);
    EXPECT_EQ(shared.code, kUsage);
    EXPECT_EQ(shared.err.find("serial:S"), std::string::npos) << shared.err;
    EXPECT_NE(shared.err.find("index:N, path:P or port:P"), std::string::npos) << shared.err;
    EXPECT_EQ(a.Count("LED on") + b.Count("LED on"), 0);
}

TEST_F(Contracts, GetReadsTheSettingsNamed)
{
    Simulator a(m_dir, "a");
    const Result text = RunTool({"get", "video-in", "frame-sync", "video-input-source"}, a.socket());
    ASSERT_EQ(text.code, kOk) << text.err;
    EXPECT_EQ(text.out, "Frame Synchronizer: OFF (Input Sync)\nVideo Input Source: HDMI\n");
    const json doc = json::parse(RunTool({"--json", "get", "setup"}, a.socket()).out);
    ASSERT_EQ(doc["settings"].size(), 1u);
    EXPECT_EQ(doc["settings"][0]["name"], "setup-level");
    EXPECT_EQ(doc["word"], "0x050499A9");
}

TEST_F(Contracts, AFailureNamesItsCause)
{
    // Write-protect reads go unanswered: nothing is released, the write is
    // ignored, and the mismatch says why.
    Simulator a(m_dir, "a", {"--fault", "no-answer:0x06"});
    const Result r = RunTool({"set", "frame-sync=on"}, a.socket());
    EXPECT_EQ(r.code, kMismatch) << r.err;
    EXPECT_NE(r.err.find("verification failed: wrote 0x05049BA9 but read back 0x050499A9 (the converter did not "
                         "answer reading the write-protect state within 300 ms)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << "a log line for a cause: " << r.err;
}

TEST_F(Contracts, InUseNamesItsConverterOnceAndAnInterruptedWaitSaysHowLong)
{
    Simulator a(m_dir, "a");
    Child holder({"identify", "--seconds", "60"}, a.socket(), m_dir.File("holder.out"));
    ASSERT_TRUE(a.WaitFor("LED on")) << a.Output();

    const Result all = RunTool({"--all", "--wait", "0", "get"}, a.socket());
    EXPECT_EQ(all.code, kInUse);
    EXPECT_NE(all.err.find("tarvonctl: converter 0 (" + a.socket() + ") is in use"), std::string::npos) << all.err;
    EXPECT_EQ(all.err.find("converter 0: converter 0"), std::string::npos) << all.err;

    Child waiting({"--wait", "30", "get"}, a.socket(), m_dir.File("waiting.out"));
    std::this_thread::sleep_for(500ms);
    waiting.Signal(SIGINT);
    EXPECT_EQ(waiting.Wait(10s), 130);
    const std::string out = ReadFile(m_dir.File("waiting.out"));
    EXPECT_EQ(out.find("waited 30 s"), std::string::npos) << out;
    EXPECT_NE(out.find("interrupted after waiting"), std::string::npos) << out;
}

// A lock file another user made and holds, as one may plant it in a shared folder.
class PlantedLock {
public:
    explicit PlantedLock(const std::string& path)
    {
        unlink(path.c_str());
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        m_ok = m_fd >= 0 && fchown(m_fd, kNobody, kNobody) == 0 && flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~PlantedLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_ok; }
    static constexpr uid_t kNobody = 65534;

private:
    int m_fd = -1;
    bool m_ok = false;
};

TEST_F(Contracts, AnotherUsersLockFilesAreNotTrusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    // A planted <socket>.lock would keep simulate from starting.
    PlantedLock pathLock(m_dir.File("a.sock.lock"));
    ASSERT_TRUE(pathLock.ok());
    Simulator a(m_dir, "a");  // throws when it cannot start
    EXPECT_NE(a.Output().find("Serving"), std::string::npos) << a.Output();

    // A planted <socket>.use would make the converter "in use" for ever.
    PlantedLock useLock(m_dir.File("a.sock.use"));
    ASSERT_TRUE(useLock.ok());
    const Result r = RunTool({"--wait", "0.5", "get", "setup-level"}, a.socket());
    EXPECT_EQ(r.code, kOk) << r.err;
    EXPECT_EQ(r.out, "Setup Level: 7.5IRE\n");
}

TEST_F(Contracts, HelpListsHelp)
{
    const Result r = RunTool({"--help"}, "");
    EXPECT_EQ(r.code, kOk);
    EXPECT_NE(r.out.find("\n  help "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarvo::clitest
