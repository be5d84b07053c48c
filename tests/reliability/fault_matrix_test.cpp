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
#include "base/text.h"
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

// What a fault does to the transaction it hits, as the rows below name it:
// 'A' answered all the same, 'L' its answer lost (the link stays), 'E' the
// error flag set (which only IICRe heeds), 'U' unplugged after the request
// arrived, 'D' the link dead before the request could be written.
struct FaultCase {
    const char* name;
    std::optional<sim::Fault> fault;  // empty: the converter's process is killed before the write
    char kind;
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
    {"NoAnswer", MakeFault(sim::FaultKind::NoAnswer), 'L'},
    // 400 ms: the answer comes after the command gave up, and no later command takes it.
    {"LateAfterTimeout", MakeFault(sim::FaultKind::LateAnswer, 400ms), 'L'},
    {"LateWithinWait", MakeFault(sim::FaultKind::LateAnswer, 100ms), 'A'},
    // An answer with another seqno is no answer: the command waits out its time.
    {"WrongSeqno", MakeFault(sim::FaultKind::WrongSeqno), 'L'},
    {"ErrorFlag", MakeFault(sim::FaultKind::ErrorFlag), 'E'},
    // A report the converter sends on its own: one of the ids the reader knows, one it does not.
    {"UnsolicitedKnownId", MakeFault(sim::FaultKind::Unsolicited, 0ms, 0x64), 'A'},
    {"UnsolicitedUnknownId", MakeFault(sim::FaultKind::Unsolicited, 0ms, 0x33), 'A'},
    // Just after the answer, with the answer's seqno and garbage where its fields are.
    {"UnsolicitedAfterAnswer", MakeFault(sim::FaultKind::UnsolicitedAfter, 0ms, 0x0E, 10, true), 'A'},
    {"ShortReport", MakeFault(sim::FaultKind::ShortReport, 0ms, 0, 10), 'L'},
    {"Unplug", MakeFault(sim::FaultKind::Unplug), 'U'},
    {"ProcessKilled", std::nullopt, 'D'},
    {"Replug", std::nullopt, 'D', true},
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

// ---- what each case must come to, written out ----

constexpr uint32_t kWordHeld = 0x050499A9;
// Audio Input Source changed to "Analog Audio" on the page; the word WriteSettings is given.
constexpr uint32_t kWordNew = 0x0504D9A9;

// One row: the transactions attempted, in order, each "NAME" answered,
// "NAME:T" timed out, "NAME:E" refused for its error flag, "NAME:W" not
// written (so never reached the converter); then what came of it.
struct Row {
    Sequence sequence;
    std::size_t position;
    const char* kinds;  // the fault kinds the row is for
    const char* steps;
    bool result;        // WriteSettings, Apply: success
    bool enabled;       // Read, Apply: USB control seen enabled
    bool wordShown;     // Read: the held word decoded in the lists (else the lists show 0)
    bool newWordHeld;   // the converter holds the new word afterwards (else the old)
    bool protectedAfter;  // write protect set afterwards
    bool warned;        // "write protect may be released" logged
};

constexpr Sequence WS = Sequence::WriteSettings;
// Every answered settings write: the words and the write protect as they should be.
constexpr const char* kAllAnswered = "GPIOR GPIOW IICW GPIOR GPIOW";

const Row kWriteRows[] = {
    // The first GPIOR: without it nothing is released, and the write leaves the word alone.
    {WS, 0, "AE", kAllAnswered, true, false, false, true, true, false},
    {WS, 0, "L", "GPIOR:T IICW GPIOR GPIOW", true, false, false, false, true, false},
    {WS, 0, "U", "GPIOR:T IICW:W GPIOR:W", false, false, false, false, true, false},
    {WS, 0, "D", "GPIOR:W IICW:W GPIOR:W", false, false, false, false, true, false},
    // The release: an unanswered one may have taken (here it did).
    {WS, 1, "AE", kAllAnswered, true, false, false, true, true, false},
    {WS, 1, "L", "GPIOR GPIOW:T IICW GPIOR GPIOW", true, false, false, true, true, false},
    {WS, 1, "U", "GPIOR GPIOW:T IICW:W GPIOR:W GPIOW:W GPIOW:W", false, false, false, false, false, true},
    {WS, 1, "D", "GPIOR GPIOW:W IICW:W GPIOR:W GPIOW:W GPIOW:W", false, false, false, false, true, true},
    // The write itself.
    {WS, 2, "AE", kAllAnswered, true, false, false, true, true, false},
    {WS, 2, "L", "GPIOR GPIOW IICW:T GPIOR GPIOW", false, false, false, true, true, false},
    {WS, 2, "U", "GPIOR GPIOW IICW:T GPIOR:W GPIOW:W GPIOW:W", false, false, false, true, false, true},
    {WS, 2, "D", "GPIOR GPIOW IICW:W GPIOR:W GPIOW:W GPIOW:W", false, false, false, false, false, true},
    // The fresh GPIOR: without it the restore writes the words of the first.
    {WS, 3, "AE", kAllAnswered, true, false, false, true, true, false},
    {WS, 3, "L", "GPIOR GPIOW IICW GPIOR:T GPIOW", true, false, false, true, true, false},
    {WS, 3, "U", "GPIOR GPIOW IICW GPIOR:T GPIOW:W GPIOW:W", false, false, false, true, false, true},
    {WS, 3, "D", "GPIOR GPIOW IICW GPIOR:W GPIOW:W GPIOW:W", false, false, false, true, false, true},
    // The restore: tried once more when unanswered.
    {WS, 4, "AE", kAllAnswered, true, false, false, true, true, false},
    {WS, 4, "L", "GPIOR GPIOW IICW GPIOR GPIOW:T GPIOW", true, false, false, true, true, false},
    {WS, 4, "U", "GPIOR GPIOW IICW GPIOR GPIOW:T GPIOW:W", false, false, false, true, true, true},
    {WS, 4, "D", "GPIOR GPIOW IICW GPIOR GPIOW:W GPIOW:W", false, false, false, true, false, true},
};

const Row kOtherRows[] = {
    // Read: the settings are read whether or not USB control could be.
    {Sequence::Read, 0, "A", "IICRe IICR", false, true, true, false, true, false},
    {Sequence::Read, 0, "L", "IICRe:T IICR", false, false, true, false, true, false},
    {Sequence::Read, 0, "E", "IICRe:E IICR", false, false, true, false, true, false},
    {Sequence::Read, 0, "U", "IICRe:T IICR:W", false, false, false, false, true, false},
    {Sequence::Read, 0, "D", "IICRe:W IICR:W", false, false, false, false, true, false},
    {Sequence::Read, 1, "AE", "IICRe IICR", false, true, true, false, true, false},
    {Sequence::Read, 1, "LU", "IICRe IICR:T", false, true, false, false, true, false},
    {Sequence::Read, 1, "D", "IICRe IICR:W", false, true, false, false, true, false},
    // Apply: nothing is written unless USB control is seen enabled.
    {Sequence::Apply, 0, "A", "IICRe GPIOR GPIOW IICW GPIOR GPIOW", true, true, false, true, true, false},
    {Sequence::Apply, 0, "LU", "IICRe:T", false, false, false, false, true, false},
    {Sequence::Apply, 0, "E", "IICRe:E", false, false, false, false, true, false},
    {Sequence::Apply, 0, "D", "IICRe:W", false, false, false, false, true, false},
};

// Apply's transactions after its IICRe are the settings write's: the same rows, one later.
std::vector<Row> AllRows()
{
    static std::vector<std::string> applySteps;
    std::vector<Row> rows(std::begin(kWriteRows), std::end(kWriteRows));
    rows.insert(rows.end(), std::begin(kOtherRows), std::end(kOtherRows));
    applySteps.reserve(std::size(kWriteRows));
    for (const Row& w : kWriteRows) {
        applySteps.push_back(std::string("IICRe ") + w.steps);
        Row a = w;
        a.sequence = Sequence::Apply;
        a.position = w.position + 1;
        a.steps = applySteps.back().c_str();
        a.enabled = true;
        rows.push_back(a);
    }
    return rows;
}

struct Step {
    Transaction transaction;
    Outcome outcome;
    bool reached;  // the converter received the request (and its model acted on it)
};

struct Expectation {
    std::vector<Step> steps;  // the transactions attempted, in order
    std::vector<std::wstring> log;
    bool result = false;  // WriteSettings: the IICW result; Apply: success
    bool enabled = false;  // Read, Apply: USB control seen enabled
    uint32_t wordShown = 0;  // Read: the word the lists decode
    uint32_t settingsAfter = kWordHeld;  // the converter's word
    bool writeProtectAfter = true;  // the converter's write-protect bit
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

std::vector<Step> ParseSteps(const std::string& text)
{
    const Transaction all[] = {kIICRe, kIICR, kIICW, kGPIOR, kGPIOW};
    std::vector<Step> steps;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string token = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = token.find(':');
        const std::string name = token.substr(0, colon);
        const char mark = colon == std::string::npos ? ' ' : token.at(colon + 1);
        const Outcome outcome = mark == 'T'   ? Outcome::Timeout
                                : mark == 'E' ? Outcome::ErrReturned
                                : mark == 'W' ? Outcome::WriteFailed
                                              : Outcome::Ok;
        const Transaction* t = nullptr;
        for (const Transaction& candidate : all)
            if (tarvo::text::WideToUtf8(candidate.name) == name)
                t = &candidate;
        if (!t)
            throw std::invalid_argument("unknown transaction in a row: " + token);
        steps.push_back({*t, outcome, outcome != Outcome::WriteFailed});
    }
    return steps;
}

// The row for the case, and the device log its steps write: one line for each
// operation begun or value read, one for each failure.
Expectation Expect(const MatrixCase& c)
{
    const Row* row = nullptr;
    static const std::vector<Row> rows = AllRows();
    for (const Row& r : rows) {
        if (r.sequence == c.sequence && r.position == c.position &&
            std::string(r.kinds).find(c.fault->kind) != std::string::npos) {
            if (row)
                throw std::logic_error("two rows for one case");
            row = &r;
        }
    }
    if (!row)
        throw std::logic_error("no row for the case");

    Expectation e;
    e.steps = ParseSteps(row->steps);
    e.result = row->result;
    e.enabled = row->enabled;
    e.wordShown = row->wordShown ? kWordHeld : 0;
    e.settingsAfter = row->newWordHeld ? kWordNew : kWordHeld;
    e.writeProtectAfter = row->protectedAfter;
    // The settings write begins with its first GPIOR: Apply's second transaction.
    const std::size_t writeBegins = c.sequence == Sequence::WriteSettings ? 0
                                    : c.sequence == Sequence::Apply      ? 1
                                                                          : e.steps.size();
    for (std::size_t i = 0; i < e.steps.size(); ++i) {
        const Step& step = e.steps[i];
        const std::wstring name = step.transaction.name;
        if (i == writeBegins)
            e.log.push_back(L"Write settings: " + Hex8(kWordNew));
        if (step.outcome != Outcome::Ok)
            e.log.push_back(ErrorLine(step.transaction, step.outcome));
        else if (name == L"IICRe")
            e.log.push_back(L"UsbCtrlMode: ON(value=09)");
        else if (name == L"IICR")
            e.log.push_back(L"Read settings: " + Hex8(kWordHeld));
    }
    if (row->warned)
        e.log.push_back(L"Error: WriteSettings(write protect may be released)");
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

TEST_P(FaultMatrix, OutcomeAsItsRowSays)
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

    // What the converter holds, and its write protect.
    if (sim::VirtualConverter* vc = converter.InProcess()) {
        const sim::State state = vc->GetState();
        EXPECT_EQ(state.settings, want.settingsAfter);
        EXPECT_EQ((state.gpioSecond & p::kWriteProtectBit) != 0, want.writeProtectAfter);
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
