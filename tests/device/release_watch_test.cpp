// SPDX-License-Identifier: GPL-3.0-or-later
// The watch for other programs' changes, over real sockets and the kernel's own
// inotify. "Another program" is a device the watch is not told of: to the
// kernel's events a second process and a second handle look the same.
#include "device/release_watch.h"
#include "tests/device/fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvo::device::OwnUse;
using tarvo::device::ReleaseWatch;
using tarvo::testing::Bench;

// What the watch told, in order. While held, the watch's thread waits in the
// first call it makes, so that the kernel's events queue up unread.
class Told {
public:
    ReleaseWatch::Released Sink()
    {
        return [this](const std::string& path) {
            std::unique_lock<std::mutex> guard(m_lock);
            m_paths.push_back(path);
            m_changed.notify_all();
            m_changed.wait_for(guard, 10s, [&] { return !m_held; });
        };
    }
    // Waits (bounded) until `path` has been told `times` times; everything told up to then.
    std::vector<std::string> Until(const std::string& path, std::size_t times = 1)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, 10s, [&] { return static_cast<std::size_t>(std::count(m_paths.begin(), m_paths.end(), path)) >= times; });
        return m_paths;
    }
    std::size_t Times(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<std::size_t>(std::count(m_paths.begin(), m_paths.end(), path));
    }
    void Hold(bool held)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = held;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_paths;
    bool m_held = false;
};

// Kernel watches this process holds on every inotify instance it has.
std::size_t KernelWatches()
{
    std::size_t count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* e = fds ? readdir(fds) : nullptr) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "anon_inode:inotify")
            continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        for (std::string line; std::getline(info, line);)
            count += line.rfind("inotify wd:", 0) == 0;
    }
    if (fds)
        closedir(fds);
    return count;
}

// A change through a device the watch knows nothing of, then its release.
void ChangeElsewhere(Bench& bench)
{
    auto other = bench.MakeDevice();
    ASSERT_EQ(other->Open(), S_OK);
    uint32_t word = 0;
    ASSERT_TRUE(other->ReadSettings(word));
    ASSERT_TRUE(other->WriteSettings(word ^ 0x100));
    other->Close();
}

struct Fixture {
    Told told;
    ReleaseWatch watch{told.Sink(), [](const std::string&) {}};
    Bench subject;  // the converter each case uses
    Bench fence;    // changed elsewhere last: once it is told, all before it was
    Fixture()
    {
        watch.Start();
        watch.Watch({subject.info.path, fence.info.path});
    }
    // What was told about the subject before the fence's change was.
    std::vector<std::string> ToldBeforeFence()
    {
        const std::size_t fences = told.Times(fence.info.path) + 1;
        ChangeElsewhere(fence);
        std::vector<std::string> all = told.Until(fence.info.path, fences);
        EXPECT_FALSE(all.empty() || all.back() != fence.info.path) << "the fence's change was never told";
        std::erase(all, fence.info.path);
        return all;
    }
    std::shared_ptr<CDevice> Own()
    {
        auto device = subject.MakeDevice();
        device->SetUseObserver([this, path = subject.info.path](OwnUse use) { watch.Own(path, use); });
        return device;
    }
};

TEST(ReleaseWatch, TellsAChangeAnotherProgramLetGoOfAndNothingElse)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&)> use;
        std::size_t told;
    };
    const Case cases[] = {
        {"another program changes it and lets go", [](Fixture& f) { ChangeElsewhere(f.subject); }, 1},
        {"another program only reads it (another service's poll)",
         [](Fixture& f) {
             auto other = f.subject.MakeDevice();
             ASSERT_EQ(other->Open(), S_OK);
             uint32_t word = 0;
             ASSERT_TRUE(other->ReadSettings(word));
             other->Close();
         },
         0},
        {"this program changes it itself (a served set)",
         [](Fixture& f) {
             auto own = f.Own();
             ASSERT_EQ(own->Open(), S_OK);
             uint32_t word = 0;
             ASSERT_TRUE(own->ReadSettings(word));
             ASSERT_TRUE(own->WriteSettings(word ^ 0x100));
             own->Close();
         },
         0},
        {"this program finds it in use while another program only holds it",
         [](Fixture& f) {
             auto other = f.subject.MakeDevice();
             ASSERT_EQ(other->Open(), S_OK);
             auto own = f.Own();
             own->SetLockWait(50ms);
             EXPECT_LT(own->Open(), 0);
             other->Close();
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.use(f);
        EXPECT_EQ(f.ToldBeforeFence().size(), c.told);
    }
}

TEST(ReleaseWatch, OwnUseIsNotToldWhenTheWatchReadsItsEventsOnlyAfterwards)
{
    // The watch's thread is kept busy while this program sets and lets go: its
    // own events are read only after it no longer holds the converter.
    Fixture f;
    f.told.Hold(true);
    ChangeElsewhere(f.fence);
    f.told.Until(f.fence.info.path);  // the thread now waits in the call
    auto own = f.Own();
    ASSERT_EQ(own->Open(), S_OK);
    uint32_t word = 0;
    ASSERT_TRUE(own->ReadSettings(word));
    ASSERT_TRUE(own->WriteSettings(word ^ 0x100));
    own->Close();
    f.told.Hold(false);
    EXPECT_EQ(f.ToldBeforeFence(), std::vector<std::string>{});
}

TEST(ReleaseWatch, AChangeMadeWhileThisProgramWaitedIsToldAtItsRelease)
{
    // This program's read waits for the converter and gives up while the
    // other program changes it; the change must not be taken for its own.
    Fixture f;
    auto other = f.subject.MakeDevice();
    ASSERT_EQ(other->Open(), S_OK);
    std::mutex lock;
    std::condition_variable opening;
    bool waiting = false;
    auto own = f.subject.MakeDevice();
    own->SetUseObserver([&](OwnUse use) {
        f.watch.Own(f.subject.info.path, use);
        std::lock_guard<std::mutex> guard(lock);
        waiting = use == OwnUse::Opening;
        opening.notify_all();
    });
    own->SetLockWait(1500ms);
    std::thread attempt([&] { EXPECT_LT(own->Open(), 0); });
    {
        std::unique_lock<std::mutex> guard(lock);
        opening.wait_for(guard, 10s, [&] { return waiting; });
    }
    uint32_t word = 0;
    ASSERT_TRUE(other->ReadSettings(word));
    EXPECT_TRUE(other->WriteSettings(word ^ 0x100));
    attempt.join();  // given up: still held by the other program
    other->Close();
    EXPECT_EQ(f.ToldBeforeFence(), std::vector<std::string>{f.subject.info.path});
}

TEST(ReleaseWatch, AConverterUnpluggedWhileWatchedDropsItsWatchAndIsWatchedAgainWhenBack)
{
    if (tarvo::testing::OnHidraw())
        GTEST_SKIP() << "replugging a virtual converter's socket";
    Fixture f;
    ASSERT_EQ(f.watch.Watches(), 2u);
    const std::string path = f.subject.info.path;
    f.subject.converter.Stop();
    // The kernel drops the watch with the file; the watch forgets it (bounded wait).
    for (int i = 0; i < 500 && f.watch.Watching(path); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(f.watch.Watching(path));
    f.watch.Watch({path, f.fence.info.path});  // listed again before it is back
    EXPECT_EQ(f.watch.Watches(), 1u);
    EXPECT_EQ(KernelWatches(), 1u);

    ASSERT_TRUE(f.subject.converter.Listen(path));
    f.watch.Watch({path, f.fence.info.path});
    EXPECT_TRUE(f.watch.Watching(path));
    ChangeElsewhere(f.subject);
    EXPECT_EQ(f.ToldBeforeFence(), std::vector<std::string>{path});
}

TEST(ReleaseWatch, WatchesStayBoundedWithMoreConvertersThanItWatches)
{
    tarvo::testing::TempDir dir;
    std::vector<std::unique_ptr<tarvo::sim::VirtualConverter>> converters;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < ReleaseWatch::kMaxWatches + 6; ++i) {
        converters.push_back(std::make_unique<tarvo::sim::VirtualConverter>());
        paths.push_back(dir.File("c" + std::to_string(i)));
        ASSERT_TRUE(converters.back()->Listen(paths.back()));
    }
    Told told;
    ReleaseWatch watch(told.Sink(), [](const std::string&) {});
    watch.Start();
    for (int round = 0; round < 3; ++round) {
        watch.Watch(paths);
        EXPECT_EQ(watch.Watches(), ReleaseWatch::kMaxWatches);
        EXPECT_EQ(KernelWatches(), ReleaseWatch::kMaxWatches);
    }
    // Every one unplugged: their watches go with them.
    for (auto& c : converters)
        c->Stop();
    watch.Watch(paths);
    for (int i = 0; i < 500 && watch.Watches() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(watch.Watches(), 0u);
    EXPECT_EQ(KernelWatches(), 0u);
    // Back again, then no longer listed.
    for (std::size_t i = 0; i < converters.size(); ++i)
        ASSERT_TRUE(converters[i]->Listen(paths[i]));
    watch.Watch(paths);
    EXPECT_EQ(KernelWatches(), ReleaseWatch::kMaxWatches);
    watch.Watch({});
    EXPECT_EQ(watch.Watches(), 0u);
    EXPECT_EQ(KernelWatches(), 0u);
    watch.Stop();
}

}  // namespace
