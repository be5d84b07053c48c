// SPDX-License-Identifier: GPL-3.0-or-later
// Every fault a converter can show, at every transaction of a settings write,
// of the page's Read and of its Apply: which transactions still go out, what
// each returns and logs, what the user is told, what the converter ends up
// holding, and that nothing waits longer than its time-outs.
#include "tests/reliability/hooked_transport.h"

#include "app/tarvo_nctrl_dlg.h"
#include "device/converter.h"
#include "device/device.h"
#include "device/protocol.h"
#include "hid/text.h"
#include "hid/virtual/virtual_transport.h"
#include "settings/settings.h"
#include "sim/virtual_converter.h"
#include "tests/cli/cli_process.h"
#include "tests/device/fixture.h"
#include "ui/qt/dlg_tab_n3a.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace tarvo::reliability {
namespace {

using namespace std::chrono_literals;
namespace p = tarvo::protocol;
using Clock = std::chrono::steady_clock;

// ---- the cases ----

enum class Sequence { WriteSettings, Read, Apply };

struct Transaction {
    const wchar_t* name;
    uint8_t command;
};

const Transaction kIICRe{L"IICRe", p::kCmdI2cRead};
const Transaction kIICR{L"IICR", p::kCmdI2cRead};
const Transaction kIICW{L"IICW", p::kCmdI2cWrite};
const Transaction kGPIOR{L"GPIOR", p::kCmdGpioRead};
const Transaction kGPIOW{L"GPIOW", p::kCmdGpioWrite};

std::vector<Transaction> TransactionsOf(Sequence s)
{
    switch (s) {
    case Sequence::WriteSettings: return {kGPIOR, kGPIOW, kIICW, kGPIOR, kGPIOW};
    case Sequence::Read: return {kIICRe, kIICR};
    case Sequence::Apply: return {kIICRe, kGPIOR, kGPIOW, kIICW, kGPIOR, kGPIOW};
    }
    return {};
}

const char* NameOf(Sequence s)
{
    switch (s) {
    case Sequence::WriteSettings: return "WriteSettings";
    case Sequence::Read: return "Read";
    case Sequence::Apply: return "Apply";
    }
    return "?";
}

// What one transaction comes to.
enum class Outcome { Ok, Timeout, ErrReturned, WriteFailed };

struct FaultCase {
    const char* name;
    std::optional<sim::Fault> fault;  // empty: the converter's process is killed before the write
    Outcome faulted;                  // the faulted transaction (the error flag: IICRe only)
    bool linkGone;                    // every later write fails
    bool replug = false;              // instead: unplugged, and another converter serves the path
};

sim::Fault MakeFault(sim::FaultKind kind, std::chrono::milliseconds delay = 0ms, uint8_t responseId = 0,
                     std::size_t length = 10, bool echoSeqno = false)
{
    sim::Fault f;
    f.kind = kind;
    f.count = 1;
    f.delay = delay;
    f.responseId = responseId;
    f.length = length;
    f.echoSeqno = echoSeqno;
    return f;
}

const FaultCase kFaults[] = {
    {"NoAnswer", MakeFault(sim::FaultKind::NoAnswer), Outcome::Timeout, false},
    // 400 ms: the answer comes after the command gave up, and no later command takes it.
    {"LateAfterTimeout", MakeFault(sim::FaultKind::LateAnswer, 400ms), Outcome::Timeout, false},
    {"LateWithinWait", MakeFault(sim::FaultKind::LateAnswer, 100ms), Outcome::Ok, false},
    // An answer with another seqno is no answer: the command waits out its time.
    {"WrongSeqno", MakeFault(sim::FaultKind::WrongSeqno), Outcome::Timeout, false},
    {"ErrorFlag", MakeFault(sim::FaultKind::ErrorFlag), Outcome::ErrReturned, false},
    // A report the converter sends on its own: one of the ids the reader knows, one it does not.
    {"UnsolicitedKnownId", MakeFault(sim::FaultKind::Unsolicited, 0ms, 0x64), Outcome::Ok, false},
    {"UnsolicitedUnknownId", MakeFault(sim::FaultKind::Unsolicited, 0ms, 0x33), Outcome::Ok, false},
    // Just after the answer, with the answer's seqno and garbage where its fields are.
    {"UnsolicitedAfterAnswer", MakeFault(sim::FaultKind::UnsolicitedAfter, 0ms, 0x0E, 10, true), Outcome::Ok, false},
    {"ShortReport", MakeFault(sim::FaultKind::ShortReport, 0ms, 0, 10), Outcome::Timeout, false},
    {"Unplug", MakeFault(sim::FaultKind::Unplug), Outcome::Timeout, true},
    {"ProcessKilled", std::nullopt, Outcome::WriteFailed, true},
    {"Replug", std::nullopt, Outcome::WriteFailed, true, true},
};

struct MatrixCase {
    Sequence sequence;
    std::size_t position;  // the faulted transaction
    const FaultCase* fault;
};

void PrintTo(const MatrixCase& c, std::ostream* os)
{
    *os << NameOf(c.sequence) << "/" << c.position << "/" << c.fault->name;
}

std::vector<MatrixCase> AllCases()
{
    std::vector<MatrixCase> cases;
    for (Sequence s : {Sequence::WriteSettings, Sequence::Read, Sequence::Apply})
        for (std::size_t i = 0; i < TransactionsOf(s).size(); ++i)
            for (const FaultCase& f : kFaults)
                cases.push_back({s, i, &f});
    return cases;
}

// ---- what the rules give ----

constexpr uint32_t kWordHeld = 0x050499A9;
// Audio Input Source changed to "Analog Audio" on the page; the word WriteSettings is given.
constexpr uint32_t kWordNew = 0x0504D9A9;

struct Step {
    Transaction transaction;
    Outcome outcome;
    bool reached;  // the converter received the request (and its model acted on it)
};

struct Expectation {
    std::vector<Step> steps;  // the transactions attempted, in order
    std::vector<std::wstring> log;
    bool result = false;  // WriteSettings: the IICW result
    bool enabled = false;  // Read, Apply: USB control seen enabled
    uint32_t wordShown = 0;  // Read: the word the lists decode
    std::optional<uint32_t> settingsAfter;  // the converter's word
    std::optional<bool> writeProtectAfter;  // the converter's write-protect bit
    bool restoreAnswered = false;
};

std::wstring ErrorLine(const Transaction& t, Outcome o)
{
    const std::wstring name = t.name;
    switch (o) {
    case Outcome::Timeout: return L"Error: " + name + L"(command timeout)";
    case Outcome::ErrReturned: return L"Error: IICRe(err returned)";
    case Outcome::WriteFailed: return L"Error: " + name + L"(writeReport)";
    case Outcome::Ok: break;
    }
    return L"";
}

std::wstring Hex8(uint32_t word)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"%08x", word);
    return text;
}

Expectation Expect(const MatrixCase& c)
{
    Expectation e;
    std::size_t position = 0;  // the write about to be made
    // Runs a transaction: its outcome by where the fault sits.
    auto run = [&](const Transaction& t) -> bool {
        Outcome o = Outcome::Ok;
        bool reached = true;
        if (position == c.position) {
            o = c.fault->faulted;
            if (o == Outcome::ErrReturned && t.name != std::wstring(L"IICRe"))
                o = Outcome::Ok;  // only IICRe looks at the error flag
            reached = o != Outcome::WriteFailed;
        } else if (position > c.position && c.fault->linkGone) {
            o = Outcome::WriteFailed;
            reached = false;
        }
        e.steps.push_back({t, o, reached});
        if (o != Outcome::Ok)
            e.log.push_back(ErrorLine(t, o));
        ++position;
        return o == Outcome::Ok;
    };

    auto writeSettings = [&](uint32_t word) {
        e.log.push_back(L"Write settings: " + Hex8(word));
        bool releaseReached = false;
        const bool readBefore = run(kGPIOR);
        if (readBefore) {
            run(kGPIOW);
            releaseReached = e.steps.back().reached;
        }
        const bool written = run(kIICW);
        const bool iicwReached = e.steps.back().reached;
        e.result = written;
        bool restoreReached = false;
        // A fresh read, or else the words of the first; one retry of the restore.
        if (run(kGPIOR) || readBefore) {
            e.restoreAnswered = run(kGPIOW);
            restoreReached = e.steps.back().reached;
            if (!e.restoreAnswered) {
                e.restoreAnswered = run(kGPIOW);
                restoreReached = restoreReached || e.steps.back().reached;
            }
            if (!e.restoreAnswered && readBefore) {
                e.log.push_back(L"Error: WriteSettings(write protect may be released)");
                e.result = false;
            }
        }
        e.settingsAfter = iicwReached && releaseReached ? word : kWordHeld;
        e.writeProtectAfter = restoreReached || !releaseReached;
    };
    auto usbCtrl = [&] {
        e.enabled = run(kIICRe);
        if (e.enabled)
            e.log.push_back(L"UsbCtrlMode: ON(value=09)");
    };

    switch (c.sequence) {
    case Sequence::WriteSettings:
        writeSettings(kWordNew);
        break;
    case Sequence::Read:
        usbCtrl();
        if (run(kIICR)) {
            e.log.push_back(L"Read settings: " + Hex8(kWordHeld));
            e.wordShown = kWordHeld;
        }
        e.settingsAfter = kWordHeld;
        e.writeProtectAfter = true;
        break;
    case Sequence::Apply:
        usbCtrl();
        if (e.enabled) {
            writeSettings(kWordNew);
        } else {
            e.settingsAfter = kWordHeld;
            e.writeProtectAfter = true;
        }
        break;
    }
    return e;
}

// ---- the rig ----

const QString kUsbCtrlDisabled = QString::fromWCharArray(device::kUsbCtrlDisabledText);
constexpr int kListIds[] = {1065, 1068, 1069, 1071, 1073, 1086, 1075, 1077, 1079, 1081, 1083};
constexpr int kLabelIds[] = {1066, 1067, 1070, 1072, 1074, 1085, 1076, 1078, 1080, 1082, 1084};
constexpr int kAudioInputSourceList = 1079;
constexpr int kApplyButton = 1015;
constexpr int kStatusLine = 1087;

QStringList EntriesOf(uint32_t word)
{
    QStringList entries;
    const settings::Indices rows = settings::Decode(word);
    for (std::size_t i = 0; i < settings::kSettingCount; ++i)
        entries << QString::fromStdWString(settings::kSettings[i].items[rows[i]].text);
    return entries;
}

bool Accepts(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// The converter: in this process (faults injected) or a `tarvonctl simulate` process (killed).
class Converter {
public:
    explicit Converter(bool asProcess) : m_path(m_dir.File("vc.sock"))
    {
        if (!asProcess) {
            m_inProcess = std::make_unique<sim::VirtualConverter>();
            m_inProcess->SetLogSink({});
            std::string error;
            if (!m_inProcess->Listen(m_path, &error))
                throw std::runtime_error(error);
            return;
        }
        m_process = std::make_unique<clitest::Child>(std::vector<std::string>{"simulate", "--socket", m_path}, "",
                                                     m_dir.File("simulate.out"));
        // The socket file appears at bind, before listen: wait until it takes a connection.
        const auto deadline = Clock::now() + 20s;
        while (!Accepts(m_path)) {
            if (Clock::now() > deadline)
                throw std::runtime_error("tarvonctl simulate did not serve its socket");
            std::this_thread::sleep_for(10ms);
        }
    }

    const std::string& Path() const { return m_path; }
    sim::VirtualConverter* InProcess() { return m_inProcess.get(); }

    // What happens just before the faulted write.
    void Strike(const FaultCase& f)
    {
        if (f.replug) {
            // Unplugged; another converter comes up on the same path.
            m_inProcess->Stop();
            sim::Identity other;
            other.productId = 0x1234;
            other.serial = "SOMEONE-ELSE";
            m_inProcess->SetIdentity(other);
            std::string error;
            EXPECT_TRUE(m_inProcess->Listen(m_path, &error)) << error;
        } else if (f.fault) {
            m_inProcess->InjectFault(*f.fault);
        } else {
            m_process->Signal(SIGKILL);
            // Reaped, so its sockets are gone before the write.
            EXPECT_EQ(m_process->Wait(10s), 128 + SIGKILL);
        }
    }

private:
    testing::TempDir m_dir;
    std::string m_path;
    std::unique_ptr<sim::VirtualConverter> m_inProcess;
    std::unique_ptr<clitest::Child> m_process;
};

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, OutcomeAsTheRulesGive)
{
    const MatrixCase& c = GetParam();
    const Expectation want = Expect(c);

    Converter converter(!c.fault->fault.has_value() && !c.fault->replug);
    auto hook = std::make_shared<WriteHook>();
    auto transport = std::make_shared<HookedTransport>(
        std::make_shared<hid::VirtualTransport>(std::vector<std::string>{converter.Path()}), hook);

    std::unique_ptr<CTarvoNCtrlDlg> dialog;
    CDlgTabN3A* page = nullptr;
    std::shared_ptr<CDevice> device;
    std::vector<QString> messages;
    if (c.sequence == Sequence::WriteSettings) {
        const auto found = transport->Enumerate();
        ASSERT_EQ(found.size(), 1u);
        device = std::make_shared<CDevice>(transport, found[0]);
        ASSERT_EQ(device->Open(), S_OK);
    } else {
        dialog = std::make_unique<CTarvoNCtrlDlg>(std::vector<std::shared_ptr<hid::Transport>>{transport});
        ASSERT_TRUE(dialog->Create());
        page = dialog->findChild<CDlgTabN3A*>();
        ASSERT_NE(page, nullptr);
        page->SetMessageBox([&](QWidget*, const QString& text) { messages.push_back(text); });
        device = page->GetCurrentDevice();
        ASSERT_TRUE(device) << "the converter was not opened";
        ASSERT_EQ(dialog->findChild<QComboBox*>("1065")->currentText(), "7.5IRE") << "the first read failed";
        {
            auto* audio = dialog->findChild<QComboBox*>(QString::number(kAudioInputSourceList));
            audio->setCurrentIndex(audio->findText("Analog Audio"));
            ASSERT_EQ(audio->currentText(), "Analog Audio");
        }
    }
    const QStringList listsBefore = page ? [&] {
        QStringList s;
        for (int id : kListIds)
            s << dialog->findChild<QComboBox*>(QString::number(id))->currentText();
        return s;
    }() : QStringList{};
    if (sim::VirtualConverter* vc = converter.InProcess())
        vc->ClearFrames();
    const std::size_t logBefore = testing::Messages(*device).size();

    hook->Arm([&](int index) {
        if (static_cast<std::size_t>(index) == c.position)
            converter.Strike(*c.fault);
    });
    const auto start = Clock::now();
    switch (c.sequence) {
    case Sequence::WriteSettings:
        EXPECT_EQ(device->WriteSettings(kWordNew), want.result);
        break;
    case Sequence::Read:
        page->Read();
        break;
    case Sequence::Apply:
        page->Apply();
        break;
    }
    const auto elapsed = Clock::now() - start;
    hook->Disarm();

    // Bounded by the time-outs of what was sent, with room for a slow (sanitizer) build.
    EXPECT_LT(elapsed, want.steps.size() * device::kCommandTimeout + 2s);

    // The transactions attempted, and which ones reached the converter.
    ASSERT_EQ(hook->writes.size(), want.steps.size());
    std::vector<uint8_t> reached;
    for (std::size_t i = 0; i < want.steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hook->writes[i].command, want.steps[i].transaction.command);
        EXPECT_EQ(hook->writes[i].ok, want.steps[i].outcome != Outcome::WriteFailed);
        if (want.steps[i].reached)
            reached.push_back(want.steps[i].transaction.command);
    }
    if (sim::VirtualConverter* vc = converter.InProcess()) {
        std::vector<uint8_t> received;
        for (const auto& frame : vc->Frames())
            received.push_back(frame.bytes.at(p::kOffCommand));
        EXPECT_EQ(received, reached);
    }

    // The device log: exactly the lines of the operations and of the failures.
    std::vector<std::wstring> log = testing::Messages(*device);
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logBefore));
    EXPECT_EQ(log, want.log);

    // What the user sees.
    if (c.sequence == Sequence::Read) {
        QStringList lists;
        int enabled = 0;
        for (std::size_t i = 0; i < std::size(kListIds); ++i) {
            auto* combo = dialog->findChild<QComboBox*>(QString::number(kListIds[i]));
            lists << combo->currentText();
            enabled += int{combo->isEnabled()} +
                       int{dialog->findChild<QLabel*>(QString::number(kLabelIds[i]))->isEnabled()};
        }
        EXPECT_EQ(lists, EntriesOf(want.wordShown));
        EXPECT_EQ(enabled, want.enabled ? 22 : 0);
        EXPECT_EQ(dialog->findChild<QPushButton*>(QString::number(kApplyButton))->isEnabled(), want.enabled);
        EXPECT_EQ(dialog->findChild<QLabel*>(QString::number(kStatusLine))->text(),
                  want.enabled ? QString() : kUsbCtrlDisabled);
        EXPECT_TRUE(messages.empty());
    }
    if (c.sequence == Sequence::Apply) {
        const QString told = !want.enabled ? kUsbCtrlDisabled
                             : want.result ? QStringLiteral("Succeeded to write settings.")
                                           : QStringLiteral("Failed to write settings.");
        EXPECT_EQ(messages, std::vector<QString>{told});
        QStringList lists;
        for (int id : kListIds)
            lists << dialog->findChild<QComboBox*>(QString::number(id))->currentText();
        EXPECT_EQ(lists, listsBefore) << "Apply changed the lists";
    }

    // What the converter holds; write protect is back whenever the restore was answered.
    if (sim::VirtualConverter* vc = converter.InProcess()) {
        const sim::State state = vc->GetState();
        EXPECT_EQ(state.settings, *want.settingsAfter);
        EXPECT_EQ((state.gpioSecond & p::kWriteProtectBit) != 0, *want.writeProtectAfter);
        if (want.restoreAnswered) {
            EXPECT_NE(state.gpioSecond & p::kWriteProtectBit, 0u);
        }
    }

    // The device still closes promptly, whatever happened.
    const auto closeStart = Clock::now();
    dialog.reset();
    device->Close();
    EXPECT_LT(Clock::now() - closeStart, 5s);

    // Opened again after a replug, it refuses the converter that now serves the path.
    if (c.fault->replug) {
        sim::VirtualConverter* vc = converter.InProcess();
        vc->ClearFrames();
        EXPECT_EQ(device->Open(), E_FAIL);
        EXPECT_TRUE(vc->Frames().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& param) {
                             return std::string(NameOf(param.param.sequence)) + "_" +
                                    std::to_string(param.param.position) + "_" + param.param.fault->name;
                         });

}  // namespace
}  // namespace tarvo::reliability
