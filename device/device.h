// SPDX-License-Identifier: GPL-3.0-or-later
// One converter interface: its identity, its connection and reader thread, the
// command transactions of its report protocol and the operations built on them.
#pragma once

#include "tarvo/release.h"
#include "device/cause.h"
#include "device/protocol.h"
#include "device/release_watch.h"
#include "device/sync.h"
#include "hid/hid.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

// Results of Open and Close: a 32-bit status, S_OK (0) on success and negative
// on failure, so callers test for a negative value. On Windows they are the
// system's own, so that this header and <windows.h> may be included in either order.
#ifdef _WIN32
#include <winerror.h>
typedef long HRESULT;  // as winnt.h declares it (LONG)
#elif !defined(S_OK)
using HRESULT = int32_t;
#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005)
#endif

namespace tarvo::device {

// The maker's USB vendor id, set at build time (CMake cache variable TARVO_VENDOR_ID).
inline constexpr uint16_t VendorId = TARVO_VENDOR_ID;
// The one model this tool supports.
inline constexpr uint16_t kProductId = TARVO_PRODUCT_ID;

// Time limits.
inline constexpr std::chrono::milliseconds kCommandTimeout{300};
inline constexpr std::chrono::milliseconds kReadRetryPause{20};  // after a failed read or an unknown report
inline constexpr std::size_t kMaxLogLines = 1000;
// A command watches for its answer this long before it sleeps: a converter on a
// local socket answers within it, and a sleep and wake-up across processors
// costs more than the whole round trip on a virtual machine.
inline constexpr std::chrono::microseconds kResponseSpin{100};
// How long Open waits for another program to let go of the converter.
inline constexpr std::chrono::milliseconds kLockWait{3000};
// How often a lock wait asks whether to give up.
inline constexpr std::chrono::milliseconds kLockWaitSlice{100};
// What Open logs after "Failed to open %ls" when another program holds the converter.
inline constexpr const wchar_t* kInUseText = L"In use by another program";

enum class TraceDirection { Out, In };
// Sees every report written (on the caller's thread) and read (on the reader thread).
using TraceSink = std::function<void(TraceDirection, std::span<const uint8_t>)>;
// Stands in for the reader's pause, given its length. For tests and fuzzing only:
// without one the reader waits kReadRetryPause, cut short by Close.
using PauseHook = std::function<void(std::chrono::milliseconds)>;

}  // namespace tarvo::device

struct CDeviceProbe;  // tests look at the answer slots and response events through it

class CDevice {
public:
    // One interface as a transport reported it. The device starts closed.
    CDevice(std::shared_ptr<tarvo::hid::Transport> transport, const tarvo::hid::DeviceInfo& info);
    ~CDevice();  // closes first: stops the LED, ends the reader
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // Opens both handles, takes the converter for this program (waiting up to
    // the lock wait for another holder), starts the reader and the identify LED.
    // S_OK, or E_FAIL when already open, when a handle cannot be opened, when
    // another program holds the converter (InUse() tells), when the reports are
    // too short for the protocol, or when the reader cannot start.
    HRESULT Open();
    // Stops the LED, closes the handles and joins the reader. Always S_OK.
    HRESULT Close();
    bool OpenHandles();
    void CloseHandles();
    // Sends the first output-report-length bytes of a 128-byte frame.
    bool writeReport(const uint8_t* frame);
    // Appends "[timestamp] message" to the device log; wide printf format (%ls for strings).
    void Log(const wchar_t* format, ...);

    // The command transactions: true on success; outputs are written only then.
    bool IICR(uint8_t address, uint32_t reg, uint32_t& value);
    bool IICRe(uint8_t& value);
    bool IICW(uint32_t value);
    bool SPIR(uint8_t& value);
    bool SPIW(uint8_t value);
    bool GPIOR(uint32_t& first, uint32_t& second);
    bool GPIOW(uint32_t first, uint32_t second);
    bool VER(uint32_t& version);

    // Starts or stops the identify LED. False only when the product is not supported.
    bool BlinkLED(bool start);
    // The next Close leaves the LED blinking: an identify that lets other
    // programs in while it blinks, and stops it later by an open of its own.
    void LeaveLedBlinking() { m_ledBlinking = false; }

    // The device operations; false (and nothing sent) for an unsupported product.
    // `value`, where given: the byte read (the switch position, which the services show).
    bool GetUsbCtrlMode(bool& enabled, uint8_t* value = nullptr);
    bool ReadSettings(uint32_t& word);
    // The IICW result, or false when the write protect could not be confirmed restored.
    bool WriteSettings(uint32_t word);
    // The firmware version word (IICR of I2C 0xA0, register 16); tarvo::device::FirmwareVersion shows it.
    bool ReadFirmwareVersion(uint32_t& word);

    const std::wstring& GetDisplayName() const { return m_strName; }
    const std::wstring& GetDevicePath() const { return m_strDevicePath; }
    const std::wstring& GetSerialNumber() const { return m_strSerialNumber; }
    uint16_t GetVendorId() const { return m_vendorId; }
    uint16_t GetProductId() const { return m_productId; }
    uint16_t GetInputReportLength() const { return m_inputReportLength; }
    uint16_t GetOutputReportLength() const { return m_outputReportLength; }
    const tarvo::hid::DeviceInfo& GetInfo() const { return m_info; }
    bool IsOpen() const { return m_connection != nullptr; }
    // A copy of the device log, oldest line first.
    std::deque<std::wstring> GetLog() const;
    // Install while the device is closed.
    void SetTraceSink(tarvo::device::TraceSink sink) { m_trace = std::move(sink); }
    // True once the reader has met an unplug since the last Open: the converter went away.
    bool WentAway() const { return m_wentAway.load(); }
    // Why the newest failure since Open (or ClearFailure) happened, as data:
    // what failed and the system's reason. tarvo::device::CauseText words it.
    tarvo::device::Failure LastFailure() const;
    void ClearFailure();
    // How long each command watches for its answer awake before it sleeps
    // (kResponseSpin). Callers that run more converters at once than there are
    // processors set 0: their spins would only take the processors from each other.
    void SetResponseSpin(std::chrono::microseconds spin) { m_responseSpin = spin; }
    // Install while the device is closed.
    void SetPauseHook(tarvo::device::PauseHook hook) { m_pauseHook = std::move(hook); }
    // How long Open waits for another program to let go (kLockWait). `giveUp`,
    // asked a few times a second meanwhile, ends the wait early when it says so
    // (a stop signal, say).
    void SetLockWait(std::chrono::milliseconds wait, std::function<bool()> giveUp = {})
    {
        m_lockWait = wait;
        m_lockGiveUp = std::move(giveUp);
    }
    // Told this program's own use of the converter (tarvo::device::OwnUse), which
    // a watch for other programs' changes leaves out. Install while closed.
    void SetUseObserver(std::function<void(tarvo::device::OwnUse)> observer) { m_useObserver = std::move(observer); }
    // True when the last Open failed because another program holds the
    // converter; InUseBy() then names it where the system can tell ("pid 4242,
    // tarvonctl"), else is empty.
    bool InUse() const { return m_inUse; }
    const std::string& InUseBy() const { return m_inUseBy; }
    // Reports since the last Open whose response id and seqno answered no
    // command waiting: another program's answers, or late ones. Never taken.
    uint32_t StrayReports() const { return m_strayReports.load(); }

private:
    friend struct CDeviceProbe;

    // One command: send, wait up to kCommandTimeout, check the echoed seqno.
    // `encode` builds the request from the seqno; `take` reads the answer under
    // the response lock and may refuse it (it then logs its own error).
    template <typename Encode, typename Take>
    bool Transact(const wchar_t* name, uint8_t command, Encode&& encode, Take&& take);
    void ReadThreadProc();
    void Pause();  // after a failed read or an unknown report; Close cuts it short
    void Fail(tarvo::device::FailureKind kind, const wchar_t* command = L"", std::string reason = {});
    void Using(tarvo::device::OwnUse use);  // tells the use observer

    std::shared_ptr<tarvo::hid::Transport> m_transport;
    tarvo::hid::DeviceInfo m_info;

    std::wstring m_strName;
    std::wstring m_strDevicePath;
    std::wstring m_strSerialNumber;
    uint16_t m_vendorId;
    uint16_t m_productId;
    uint16_t m_inputReportLength;
    uint16_t m_outputReportLength;
    // Both handles live in the connection: opened together, closed together.
    std::unique_ptr<tarvo::hid::Connection> m_connection;
    bool m_writeOpen = false;
    std::string m_openError;  // why the last OpenHandles failed
    std::vector<uint8_t> m_writeBuffer;  // one output report
    // One answer per response event, each kept from its arrival until the
    // command waiting on it has read it (or the next command of that id starts).
    static constexpr std::size_t kEventCount = tarvo::protocol::kResponseEventCount;
    std::array<std::array<uint8_t, tarvo::protocol::kFrameSize>, kEventCount> m_answers{};
    std::array<bool, kEventCount> m_answerFresh{};
    // The seqno each command slot waits for its answer with; -1 when none waits.
    std::array<int, kEventCount> m_awaiting{};
    std::atomic<uint32_t> m_strayReports{0};
    std::mutex m_responseLock;  // guards m_answers and m_answerFresh
    uint8_t m_seqno = 0;
    std::array<tarvo::device::ManualResetEvent, kEventCount> m_events;
    std::thread m_readThread;
    std::atomic<int32_t> m_stop{0};
    tarvo::device::ManualResetEvent m_stopEvent;  // set with m_stop, so pauses end at once
    tarvo::device::ManualResetEvent m_handlesOpen;
    bool m_ledBlinking = false;
    std::deque<std::wstring> m_log;
    mutable std::mutex m_logLock;  // guards m_failure too
    tarvo::device::Failure m_failure;
    tarvo::device::TraceSink m_trace;
    std::atomic<bool> m_wentAway{false};
    std::chrono::microseconds m_responseSpin = tarvo::device::kResponseSpin;
    tarvo::device::PauseHook m_pauseHook;
    std::chrono::milliseconds m_lockWait = tarvo::device::kLockWait;
    std::function<bool()> m_lockGiveUp;
    bool m_inUse = false;
    std::string m_inUseBy;
    std::function<void(tarvo::device::OwnUse)> m_useObserver;
    bool m_using = false;  // between Opening and Closed
};
