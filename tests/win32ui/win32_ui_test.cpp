// SPDX-License-Identifier: GPL-3.0-or-later
// The Win32 main dialog and its page as the user meets them: created from the
// program's own resources, driven by the messages a user's actions send, read
// back through Win32 calls, against converters inside this process.
#include "app/win32/tarvo_nctrl_dlg.h"

#include "device/protocol.h"
#include "ui/res/dialogs.h"
#include "settings/settings.h"
#include "sim/loopback_transport.h"
#include "ui/settings_page.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

using tarvo::sim::LoopbackTransport;
namespace protocol = tarvo::protocol;

constexpr int kLabelIds[] = {1066, 1067, 1070, 1072, 1074, 1085, 1076, 1078, 1080, 1082, 1084};
constexpr int kListIds[] = {1065, 1068, 1069, 1071, 1073, 1086, 1075, 1077, 1079, 1081, 1083};
const std::wstring kUsbCtrlDisabled =
    L"USB control is disabled. To enable USB control, set rotary switch 1 (Input) to 9.";
const std::vector<std::wstring> kEntries050499A9 = {
    L"7.5IRE", L"OFF", L"Last frame", L"[SD] Letter box / [HD] Pillar box", L"ON", L"OFF (Input Sync)",
    L"18dB", L"+4dBu", L"Digital Audio", L"HDMI", L"1080/59i"};

// What happened on the converters' side, in order: "open <path>", "close <path>",
// and the commands written.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

// The loopback converters with every open and close written down, and one
// command that can be made to go unanswered (a write that times out).
class JournalTransport : public tarvo::hid::Transport {
public:
    JournalTransport(std::shared_ptr<LoopbackTransport> inner, std::shared_ptr<Journal> journal)
        : m_inner(std::move(inner)), m_journal(std::move(journal))
    {
    }
    std::vector<tarvo::hid::DeviceInfo> Enumerate() override { return m_inner->Enumerate(); }
    tarvo::hid::OpenResult Open(const std::string& path) override
    {
        tarvo::hid::OpenResult result = m_inner->Open(path);
        if (result.connection) {
            m_journal->Add("open " + path);
            result.connection = std::make_unique<Connection>(std::move(result.connection), path, *this);
        }
        return result;
    }
    void Swallow(int command) { m_swallowed = command; }

private:
    class Connection : public tarvo::hid::Connection {
    public:
        Connection(std::unique_ptr<tarvo::hid::Connection> inner, std::string path, JournalTransport& owner)
            : m_inner(std::move(inner)), m_path(std::move(path)), m_owner(owner)
        {
        }
        ~Connection() override { m_owner.m_journal->Add("close " + m_path); }
        bool Write(std::span<const uint8_t> report) override
        {
            if (report.size() > protocol::kOffCommand && report[protocol::kOffCommand] == m_owner.m_swallowed)
                return true;
            return m_inner->Write(report);
        }
        tarvo::hid::ReadResult Read(std::span<uint8_t> buffer) override { return m_inner->Read(buffer); }
        void Cancel() override { m_inner->Cancel(); }

    private:
        std::unique_ptr<tarvo::hid::Connection> m_inner;
        std::string m_path;
        JournalTransport& m_owner;
    };

    std::shared_ptr<LoopbackTransport> m_inner;
    std::shared_ptr<Journal> m_journal;
    int m_swallowed = -1;
};

tarvo::hid::DeviceInfo ConverterInfo()
{
    tarvo::hid::DeviceInfo info;
    info.vendorId = tarvo::device::VendorId;
    info.productId = tarvo::device::kProductId;
    info.serial = L"VC0001";
    info.inputReportLength = 65;
    info.outputReportLength = 65;
    return info;
}

// What a converter looked like when the main dialog was first shown.
struct AtShow {
    bool seen = false;
    std::size_t requests = 0;
    bool ledBlinking = false;
    std::wstring firmware;
};
AtShow* g_atShow = nullptr;
LoopbackTransport* g_showTransport = nullptr;
HHOOK g_showHook = nullptr;

LRESULT CALLBACK WatchShow(int code, WPARAM wParam, LPARAM lParam)
{
    const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && message->message == WM_SHOWWINDOW && message->wParam && g_atShow && !g_atShow->seen &&
        GetDlgItem(message->hwnd, tarvo::res::IDC_STATIC_FRAME)) {
        g_atShow->seen = true;
        if (g_showTransport->Enumerate().size() > 0) {
            const std::string path = g_showTransport->Enumerate()[0].path;
            g_atShow->requests = g_showTransport->Requests(path).size();
            g_atShow->ledBlinking = (g_showTransport->GetState(path).ledRegister & protocol::kLedBlinkBit) != 0;
        }
    }
    return CallNextHookEx(g_showHook, code, wParam, lParam);
}

class Rig {
public:
    explicit Rig(std::vector<tarvo::sim::State> states, AtShow* atShow = nullptr)
        : loopback(std::make_shared<LoopbackTransport>()), journal(std::make_shared<Journal>())
    {
        for (const tarvo::sim::State& state : states)
            paths.push_back(loopback->Add(ConverterInfo(), state));
        transport = std::make_shared<JournalTransport>(loopback, journal);
        dialog = std::make_unique<CTarvoNCtrlDlg>(std::vector<std::shared_ptr<tarvo::hid::Transport>>{transport});
        dialog->GetPage().SetMessageBox([this](HWND owner, const std::wstring& text) {
            owners.push_back(owner);
            messages.push_back(text);
        });
        if (atShow) {
            g_atShow = atShow;
            g_showTransport = loopback.get();
            g_showHook = SetWindowsHookExW(WH_CALLWNDPROC, &WatchShow, nullptr, GetCurrentThreadId());
        }
        const bool created = dialog->Create();
        if (atShow) {
            UnhookWindowsHookEx(g_showHook);
            g_atShow = nullptr;
        }
        EXPECT_TRUE(created);
        Pump();
    }
    ~Rig() { dialog.reset(); }

    HWND Dialog() { return dialog->GetSafeHwnd(); }
    HWND Page() { return dialog->GetPage().GetSafeHwnd(); }
    HWND Item(int id) { return GetDlgItem(id < 1062 || id == tarvo::res::IDC_STATIC_FRAME ? Dialog() : Page(), id); }

    static std::wstring Text(HWND hwnd)
    {
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
        return text;
    }
    std::wstring Text(int id) { return Text(Item(id)); }
    bool Enabled(int id) { return IsWindowEnabled(Item(id)) != FALSE; }
    int Selection(int id) { return static_cast<int>(SendMessageW(Item(id), CB_GETCURSEL, 0, 0)); }
    std::vector<std::wstring> Entries(int id)
    {
        std::vector<std::wstring> entries;
        const int count = static_cast<int>(SendMessageW(Item(id), CB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            std::wstring entry(static_cast<std::size_t>(SendMessageW(Item(id), CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
            entry.resize(static_cast<std::size_t>(
                SendMessageW(Item(id), CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry.data()))));
            entries.push_back(entry);
        }
        return entries;
    }
    std::vector<std::wstring> Selected()
    {
        std::vector<std::wstring> selected;
        for (int id : kListIds) {
            const auto entries = Entries(id);
            const int index = Selection(id);
            selected.push_back(index >= 0 && index < static_cast<int>(entries.size()) ? entries[index] : L"");
        }
        return selected;
    }
    int EnabledPairControls()
    {
        int enabled = 0;
        for (std::size_t i = 0; i < std::size(kListIds); ++i)
            enabled += int{Enabled(kLabelIds[i])} + int{Enabled(kListIds[i])};
        return enabled;
    }

    // The user picks entry `index` of a list: the list's selection and its notification.
    void Choose(int id, int index)
    {
        SendMessageW(Item(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        SendMessageW(GetParent(Item(id)), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(Item(id)));
        Pump();
    }
    void Click(int id)
    {
        SendMessageW(GetParent(Item(id)), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(Item(id)));
        Pump();
    }
    static void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    bool LedBlinking(std::size_t i) { return (loopback->GetState(paths.at(i)).ledRegister & protocol::kLedBlinkBit) != 0; }
    std::vector<uint8_t> Commands(std::size_t i, std::size_t from = 0)
    {
        std::vector<uint8_t> commands;
        const auto requests = loopback->Requests(paths.at(i));
        for (std::size_t r = from; r < requests.size(); ++r)
            commands.push_back(requests[r][protocol::kOffCommand]);
        return commands;
    }
    std::size_t RequestCount(std::size_t i) { return loopback->Requests(paths.at(i)).size(); }

    std::shared_ptr<LoopbackTransport> loopback;
    std::shared_ptr<Journal> journal;
    std::shared_ptr<JournalTransport> transport;
    std::vector<std::string> paths;
    std::unique_ptr<CTarvoNCtrlDlg> dialog;
    std::vector<std::wstring> messages;
    std::vector<HWND> owners;
};

tarvo::sim::State WithUsbCtrl(uint8_t value)
{
    tarvo::sim::State state;
    state.usbCtrl = value;
    return state;
}

// ---- Devices ----

TEST(Win32Page, NoConverterShowsNoDeviceAndReadApplyDoNothing)
{
    Rig rig({});
    EXPECT_EQ(rig.Entries(1064), std::vector<std::wstring>{L"No Device"});
    EXPECT_EQ(rig.Selection(1064), 0);
    EXPECT_FALSE(rig.Enabled(1064));
    EXPECT_EQ(rig.Text(1062), L"Firmware Version: 0.0.0");
    EXPECT_FALSE(rig.Enabled(1062));
    EXPECT_EQ(rig.EnabledPairControls(), 0);
    for (int id : kListIds)
        EXPECT_EQ(rig.Selection(id), 0) << id;
    EXPECT_EQ(rig.Text(1087), L"");

    rig.Click(1012);
    rig.Click(1015);
    EXPECT_TRUE(rig.messages.empty());
    EXPECT_TRUE(rig.Enabled(1015));
    EXPECT_EQ(rig.Text(1087), L"");
}

TEST(Win32Page, OneConverterIsOpenedAndReadBeforeTheDialogShows)
{
    AtShow atShow;
    Rig rig({tarvo::sim::State{}}, &atShow);
    ASSERT_TRUE(atShow.seen);
    // LED, VER, the firmware register, the USB-control query and the settings read, all before.
    EXPECT_TRUE(atShow.ledBlinking);
    EXPECT_EQ(rig.Commands(0), (std::vector<uint8_t>{protocol::kCmdSpiRead, protocol::kCmdSpiWrite,
                                                     protocol::kCmdI2cRead, protocol::kCmdVersion,
                                                     protocol::kCmdI2cRead, protocol::kCmdI2cRead}));
    EXPECT_EQ(atShow.requests, rig.RequestCount(0));
    EXPECT_TRUE(IsWindowVisible(rig.Dialog()));

    EXPECT_EQ(rig.Entries(1064), std::vector<std::wstring>{L"Tarvo N3 A"});
    EXPECT_FALSE(rig.Enabled(1064));
    EXPECT_EQ(rig.Text(1062), L"Firmware Version: 1.2.3 (uCOM: 1.2.3)");
    EXPECT_EQ(rig.Selected(), kEntries050499A9);
    EXPECT_EQ(rig.EnabledPairControls(), 22);
    EXPECT_TRUE(rig.Enabled(1015));
    EXPECT_EQ(rig.Text(1087), L"");
}

TEST(Win32Page, ListsHoldTheirTablesUnsorted)
{
    Rig rig({});
    for (std::size_t i = 0; i < std::size(kListIds); ++i) {
        std::vector<std::wstring> rows;
        for (const SettingItem& item : tarvo::settings::kSettings[i].rows())
            rows.push_back(item.text);
        EXPECT_EQ(rig.Entries(kListIds[i]), rows) << kListIds[i];
        EXPECT_EQ(rig.Text(kLabelIds[i]), tarvo::settings::kSettings[i].label);
        const LONG_PTR style = GetWindowLongPtrW(rig.Item(kListIds[i]), GWL_STYLE);
        EXPECT_EQ(style & 0x3, CBS_DROPDOWNLIST) << kListIds[i];
        EXPECT_FALSE(style & CBS_SORT) << kListIds[i];
    }
}

TEST(Win32Page, TwoConvertersSwitchingClosesTheOldOneBeforeTheNewOneOpens)
{
    tarvo::sim::State second;
    second.ucomVersion = 2003004;
    Rig rig({tarvo::sim::State{}, second});
    EXPECT_EQ(rig.Entries(1064), (std::vector<std::wstring>{L"Tarvo N3 A (1)", L"Tarvo N3 A (2)"}));
    EXPECT_EQ(rig.Selection(1064), 0);
    EXPECT_TRUE(rig.Enabled(1064));
    EXPECT_TRUE(rig.LedBlinking(0));
    EXPECT_EQ(rig.RequestCount(1), 0u);

    rig.Choose(1064, 1);
    EXPECT_FALSE(rig.LedBlinking(0));
    EXPECT_TRUE(rig.LedBlinking(1));
    EXPECT_EQ(rig.loopback->OpenConnections(rig.paths[0]), 0);
    EXPECT_EQ(rig.Text(1062), L"Firmware Version: 1.2.3 (uCOM: 2.3.4)");
    EXPECT_EQ(rig.journal->Events(), (std::vector<std::string>{"open " + rig.paths[0], "close " + rig.paths[0],
                                                               "open " + rig.paths[1]}));

    // Back again: every notification is one full close and open.
    rig.Choose(1064, 0);
    rig.Choose(1064, 0);
    EXPECT_EQ(rig.journal->Events().size(), 7u);
    EXPECT_TRUE(rig.LedBlinking(0));
    EXPECT_FALSE(rig.LedBlinking(1));
}

TEST(Win32Page, UsbControlOffShowsTheRedNoticeAndDisablesTheListsAndApply)
{
    Rig rig({WithUsbCtrl(0x03)});
    EXPECT_EQ(rig.Text(1087), kUsbCtrlDisabled);
    EXPECT_EQ(rig.EnabledPairControls(), 0);
    EXPECT_FALSE(rig.Enabled(1015));
    EXPECT_EQ(rig.Selected(), kEntries050499A9);
    EXPECT_TRUE(rig.messages.empty());

    // The colour the page gives each static control as it is drawn.
    HDC dc = CreateCompatibleDC(nullptr);
    auto colour = [&](int id) {
        SetTextColor(dc, RGB(1, 2, 3));
        SendMessageW(rig.Page(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(rig.Item(id)));
        return GetTextColor(dc);
    };
    EXPECT_EQ(colour(1087), RGB(255, 0, 0));
    EXPECT_NE(colour(1062), RGB(255, 0, 0));
    EXPECT_NE(colour(1066), RGB(255, 0, 0));
    DeleteDC(dc);

    // Switch turned to 9: Read brings everything back.
    rig.loopback->Update(rig.paths[0], [](tarvo::sim::State& s) { s.usbCtrl = 0x09; });
    rig.Click(1012);
    EXPECT_EQ(rig.EnabledPairControls(), 22);
    EXPECT_TRUE(rig.Enabled(1015));
    EXPECT_EQ(rig.Text(1087), L"");
}

// ---- Apply ----

std::vector<uint8_t> kWriteSequence = {protocol::kCmdI2cRead,   // USB control
                                       protocol::kCmdGpioRead,  protocol::kCmdGpioWrite, protocol::kCmdI2cWrite,
                                       protocol::kCmdGpioRead,  protocol::kCmdGpioWrite};

TEST(Win32Page, ApplyWritesTheChoicesUnderTheWriteProtectSequence)
{
    Rig rig({tarvo::sim::State{}});
    rig.Choose(1065, 1);   // Setup Level: "0IRE"
    rig.Choose(1083, 13);  // Video Output Format: "576/50i"
    const std::size_t before = rig.RequestCount(0);
    rig.Click(1015);

    EXPECT_EQ(rig.messages, std::vector<std::wstring>{L"Succeeded to write settings."});
    EXPECT_EQ(rig.owners, std::vector<HWND>{rig.Page()});
    EXPECT_EQ(rig.Commands(0, before), kWriteSequence);
    const auto requests = rig.loopback->Requests(rig.paths[0]);
    // The write-protect bit is cleared for the write and set again after it.
    EXPECT_EQ(protocol::GetU32le(requests[before + 2], protocol::kOffGpioSecond) & protocol::kWriteProtectBit, 0u);
    EXPECT_EQ(protocol::GetU32le(requests[before + 3], protocol::kOffI2cData), 0x09049968u);
    EXPECT_NE(protocol::GetU32le(requests[before + 5], protocol::kOffGpioSecond) & protocol::kWriteProtectBit, 0u);
    EXPECT_EQ(rig.loopback->GetState(rig.paths[0]).settings, 0x09049968u);
}

TEST(Win32Page, ApplyWhoseWriteTimesOutFailsAndRestoresWriteProtect)
{
    Rig rig({tarvo::sim::State{}});
    rig.Choose(1079, 1);  // Audio Input Source: "Analog Audio"
    const auto chosen = rig.Selected();
    rig.transport->Swallow(protocol::kCmdI2cWrite);
    const std::size_t before = rig.RequestCount(0);
    rig.Click(1015);

    EXPECT_EQ(rig.messages, std::vector<std::wstring>{L"Failed to write settings."});
    // The swallowed write never reached the converter; the bit was set back all the same.
    EXPECT_EQ(rig.Commands(0, before), (std::vector<uint8_t>{protocol::kCmdI2cRead, protocol::kCmdGpioRead,
                                                             protocol::kCmdGpioWrite, protocol::kCmdGpioRead,
                                                             protocol::kCmdGpioWrite}));
    EXPECT_EQ(rig.loopback->GetState(rig.paths[0]).gpioSecond & protocol::kWriteProtectBit, 1u);
    EXPECT_EQ(rig.Selected(), chosen);
}

TEST(Win32Page, ApplyWithTheSwitchTurnedAwaySendsOnlyTheQuery)
{
    Rig rig({tarvo::sim::State{}});
    rig.loopback->Update(rig.paths[0], [](tarvo::sim::State& s) { s.usbCtrl = 0x05; });
    const std::size_t before = rig.RequestCount(0);
    rig.Click(1015);
    EXPECT_EQ(rig.messages, std::vector<std::wstring>{kUsbCtrlDisabled});
    EXPECT_EQ(rig.Commands(0, before), std::vector<uint8_t>{protocol::kCmdI2cRead});
    EXPECT_EQ(rig.EnabledPairControls(), 22);
    EXPECT_TRUE(rig.Enabled(1015));
}

// The real message box: found as it opens, read, and closed with its OK button.
struct BoxSeen {
    bool seen = false;
    HWND owner = nullptr;
    std::wstring caption, text;
    bool hasOk = false, hasCancel = false;
};
BoxSeen* g_box = nullptr;

BOOL CALLBACK FindBox(HWND hwnd, LPARAM)
{
    wchar_t cls[32] = {};
    GetClassNameW(hwnd, cls, 32);
    if (std::wstring(cls) != L"#32770" || !IsWindowVisible(hwnd) || !GetDlgItem(hwnd, 0xFFFF))
        return TRUE;
    g_box->seen = true;
    g_box->owner = GetWindow(hwnd, GW_OWNER);
    g_box->caption = Rig::Text(hwnd);
    g_box->text = Rig::Text(GetDlgItem(hwnd, 0xFFFF));
    g_box->hasOk = GetDlgItem(hwnd, IDOK) != nullptr;
    g_box->hasCancel = GetDlgItem(hwnd, IDCANCEL) != nullptr;
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDOK)));
    return FALSE;
}

void CALLBACK PollBox(HWND, UINT, UINT_PTR, DWORD)
{
    if (g_box && !g_box->seen)
        EnumThreadWindows(GetCurrentThreadId(), &FindBox, 0);
}

TEST(Win32Page, RealMessageBoxHasAnEmptyCaptionAndOkAlone)
{
    Rig rig({tarvo::sim::State{}});
    rig.dialog->GetPage().SetMessageBox(nullptr);
    BoxSeen box;
    g_box = &box;
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, &PollBox);
    rig.Click(1015);
    KillTimer(nullptr, timer);
    g_box = nullptr;

    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.caption, L"");
    EXPECT_EQ(box.text, L"Succeeded to write settings.");
    // Windows gives a message box the page's top-level window as its owner.
    EXPECT_EQ(box.owner, GetAncestor(rig.Page(), GA_ROOT));
    EXPECT_EQ(box.owner, rig.Dialog());
    EXPECT_TRUE(box.hasOk);
    EXPECT_FALSE(box.hasCancel);
}

// ---- The main dialog ----

TEST(Win32Dialog, CaptionIconsAndNoCloseBox)
{
    Rig rig({});
    EXPECT_EQ(Rig::Text(rig.Dialog()), L"Tarvo N");
    const LONG_PTR style = GetWindowLongPtrW(rig.Dialog(), GWL_STYLE);
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
    EXPECT_FALSE(style & WS_SYSMENU);
    EXPECT_TRUE(GetWindowLongPtrW(rig.Dialog(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_NE(SendMessageW(rig.Dialog(), WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(rig.Dialog(), WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(rig.Text(1012), L"Read");
    EXPECT_EQ(rig.Text(1015), L"Apply");
    EXPECT_EQ(rig.Text(2), L"Exit");
}

TEST(Win32Dialog, PageFillsTheFrameClientArea)
{
    Rig rig({});
    HWND frame = rig.Item(tarvo::res::IDC_STATIC_FRAME);
    EXPECT_EQ(GetParent(rig.Page()), frame);
    EXPECT_EQ(GetParent(frame), rig.Dialog());
    EXPECT_TRUE(IsWindowVisible(rig.Page()));
    RECT client{}, page{};
    GetClientRect(frame, &client);
    GetWindowRect(rig.Page(), &page);
    MapWindowPoints(nullptr, frame, reinterpret_cast<POINT*>(&page), 2);
    EXPECT_EQ(page.left, client.left);
    EXPECT_EQ(page.top, client.top);
    EXPECT_EQ(page.right, client.right);
    EXPECT_EQ(page.bottom, client.bottom);
    EXPECT_GT(client.right, 100);
    const LONG_PTR style = GetWindowLongPtrW(rig.Page(), GWL_STYLE);
    EXPECT_TRUE(style & WS_CHILD);
    EXPECT_FALSE(style & WS_CAPTION);
}

TEST(Win32Dialog, ListsAreNamedAfterTheirLabels)
{
    Rig rig({});
    CDlgTabN3A& page = rig.dialog->GetPage();
    EXPECT_EQ(page.GetAccessibleName(1064), L"Device");
    for (std::size_t i = 0; i < std::size(kListIds); ++i) {
        EXPECT_EQ(page.GetAccessibleName(kListIds[i]), rig.Text(kLabelIds[i])) << kListIds[i];
        // Windows names a list after the static text just before it in the z order.
        EXPECT_EQ(GetWindow(rig.Item(kListIds[i]), GW_HWNDPREV), rig.Item(kLabelIds[i])) << kListIds[i];
    }
}

// Exit inside the real modal loop, then every converter closed with the dialog object.
CTarvoNCtrlDlg* g_modal = nullptr;

// The two converters the page did not open are opened by someone else: the page
// closes them all the same.
void OpenTheOthers()
{
    const CDeviceManager& devices = g_modal->GetPage().GetDeviceManager();
    for (int i = 1; i < devices.GetCount(); ++i)
        EXPECT_GE(devices.GetDevice(i)->Open(), 0);
}

BOOL CALLBACK FindOurDialog(HWND hwnd, LPARAM found)
{
    if (Rig::Text(hwnd) != L"Tarvo N" || !IsWindowVisible(hwnd))
        return TRUE;
    *reinterpret_cast<HWND*>(found) = hwnd;
    return FALSE;
}

// This thread's main dialog: tests in other processes show theirs on the same display.
HWND OurDialog()
{
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), &FindOurDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

void CALLBACK PressExit(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND dialog = OurDialog();
    if (!dialog)
        return;
    KillTimer(nullptr, timer);
    OpenTheOthers();
    HWND exit = GetDlgItem(dialog, IDCANCEL);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(exit));
}

void CALLBACK PressEscape(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND dialog = OurDialog();
    if (!dialog || !GetFocus())
        return;
    KillTimer(nullptr, timer);
    OpenTheOthers();
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0);
}

TEST(Win32Dialog, ExitAndEscapeEndTheModalLoopAndEveryConverterIsClosed)
{
    for (TIMERPROC press : {&PressExit, &PressEscape}) {
        auto loopback = std::make_shared<LoopbackTransport>();
        std::vector<std::string> paths;
        for (int i = 0; i < 3; ++i)
            paths.push_back(loopback->Add(ConverterInfo()));
        INT_PTR result = 0;
        {
            CTarvoNCtrlDlg dialog(std::vector<std::shared_ptr<tarvo::hid::Transport>>{loopback});
            g_modal = &dialog;
            SetTimer(nullptr, 0, 50, press);
            result = dialog.DoModal();
            g_modal = nullptr;
            for (std::size_t i = 0; i < paths.size(); ++i)
                EXPECT_EQ(loopback->OpenConnections(paths[i]), 1) << "before the dialog object goes: " << i;
        }
        EXPECT_EQ(result, IDCANCEL);
        for (const std::string& path : paths) {
            EXPECT_EQ(loopback->OpenConnections(path), 0) << path;
            EXPECT_EQ(loopback->GetState(path).ledRegister & protocol::kLedBlinkBit, 0) << path;
        }
    }
}

}  // namespace
