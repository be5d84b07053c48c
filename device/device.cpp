// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/device.h"

#include "device/converter.h"

#include "base/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <random>
#include <cwchar>
#include <string_view>
#include <system_error>

namespace protocol = tarvo::protocol;
using tarvo::device::kCommandTimeout;
using tarvo::device::kMaxLogLines;
using tarvo::device::kProductId;
using tarvo::device::kReadRetryPause;
using tarvo::device::TraceDirection;
using tarvo::device::VendorId;

namespace {

constexpr uint8_t kResponseIdNone = 0;

std::wstring FormatV(const wchar_t* format, va_list args)
{
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n >= 0)
            return std::wstring(buffer.data(), static_cast<std::size_t>(n));
        // vswprintf says only "too small" (or a bad format): grow, within reason.
        if (buffer.size() >= 65536)
            return std::wstring(format);
        buffer.resize(buffer.size() * 4);
    }
}

bool SameConverter(const tarvo::hid::DeviceInfo& a, const tarvo::hid::DeviceInfo& b)
{
    // Compared a character at a time: glibc's vector wmemcmp reads past a short
    // string's block, which valgrind (our leak check of tarvonctl) reports.
    const auto same = [](wchar_t x, wchar_t y) { return x == y; };
    return a.vendorId == b.vendorId && a.productId == b.productId &&
           std::equal(a.serial.begin(), a.serial.end(), b.serial.begin(), b.serial.end(), same);
}

// Where an open starts counting: two programs, or two opens, that send the same
// commands must not send the same (command, seqno) pairs.
uint8_t UnpredictableSeqno()
{
    std::random_device device;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint8_t>(device() ^ static_cast<unsigned>(now) ^ static_cast<unsigned>(now >> 8));
}

std::string Identity(const tarvo::hid::DeviceInfo& info)
{
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", unsigned{info.vendorId}, unsigned{info.productId});
    return std::string(ids) + " serial \"" + tarvo::text::WideToUtf8(info.serial) + "\"";
}

}  // namespace

CDevice::CDevice(std::shared_ptr<tarvo::hid::Transport> transport, const tarvo::hid::DeviceInfo& info)
    : m_transport(std::move(transport)),
      m_info(info),
      m_strDevicePath(tarvo::text::Utf8ToWide(info.path)),
      m_strSerialNumber(info.serial),
      m_vendorId(info.vendorId),
      m_productId(info.productId),
      m_inputReportLength(info.inputReportLength),
      m_outputReportLength(info.outputReportLength),
      m_writeBuffer(std::max<std::size_t>(protocol::kFrameSize, info.outputReportLength))
{
    m_awaiting.fill(-1);
    if (m_vendorId == VendorId && m_productId == kProductId)
        m_strName = L"Tarvo N3 A";
    Log(L"<< %ls, %ls, %ls >>", m_strName.c_str(), m_strSerialNumber.c_str(), m_strDevicePath.c_str());
}

CDevice::~CDevice()
{
    Close();
}

HRESULT CDevice::Open()
{
    if (m_connection || m_readThread.joinable())
        return E_FAIL;
    Log(L"Open %ls", m_strDevicePath.c_str());
    ClearFailure();
    m_inUse = false;
    m_inUseBy.clear();

    // The frames need these lengths; a shorter device would have its commands
    // cut off or its answers read past the report.
    if (m_outputReportLength < protocol::kMinOutputReportLength ||
        m_inputReportLength < protocol::kMinInputReportLength) {
        Log(L"Failed to open %ls", m_strDevicePath.c_str());
        Log(L"Report lengths too short for the protocol (input %u, output %u; at least %u and %u)",
            unsigned{m_inputReportLength}, unsigned{m_outputReportLength},
            unsigned(protocol::kMinInputReportLength), unsigned(protocol::kMinOutputReportLength));
        Fail(tarvo::device::FailureKind::TooShort, L"",
             "input " + std::to_string(m_inputReportLength) + ", output " + std::to_string(m_outputReportLength) +
                 " bytes");
        return E_FAIL;
    }
    if (!OpenHandles()) {
        Log(L"Failed to open %ls", m_strDevicePath.c_str());
        if (!m_openError.empty())
            Log(L"%ls", tarvo::text::Utf8ToWide(m_openError).c_str());
        if (m_inUse)
            Fail(tarvo::device::FailureKind::InUse, L"", m_inUseBy);
        else
            Fail(tarvo::device::FailureKind::OpenFailed, L"", m_openError);
        return E_FAIL;
    }

    m_seqno = UnpredictableSeqno();
    m_strayReports.store(0);
    m_stop.exchange(0);
    m_stopEvent.Reset();
    m_wentAway.store(false);
    try {
        m_readThread = std::thread([this] { ReadThreadProc(); });
    } catch (const std::system_error&) {
        CloseHandles();
        return E_FAIL;
    }

    m_ledBlinking = true;
    BlinkLED(true);
    return S_OK;
}

HRESULT CDevice::Close()
{
    if (m_ledBlinking) {
        BlinkLED(false);
        m_ledBlinking = false;
    }
    Log(L"Close %ls", m_strDevicePath.c_str());
    if (const uint32_t strays = m_strayReports.exchange(0); strays != 0)
        Log(L"Ignored %u reports that answered no command waiting", unsigned{strays});
    m_stop.exchange(1);
    m_stopEvent.Set();
    m_handlesOpen.Reset();

    // Writes stop now; the read handle is released by waking the reader, and its
    // descriptor is closed only after the reader has ended, so no read can start
    // on a closed (or reused) descriptor.
    m_writeOpen = false;
    if (m_connection)
        m_connection->Cancel();
    if (m_readThread.joinable()) {
        m_handlesOpen.Set();  // wakes a reader waiting for the handles
        // The reader blocks only where Cancel and the stop event reach it, so this
        // join is short; waiting it out keeps the device alive while the reader runs.
        m_readThread.join();
    }
    m_connection.reset();
    Using(tarvo::device::OwnUse::Closed);
    return S_OK;
}

bool CDevice::OpenHandles()
{
    if (m_connection)
        return false;
    m_openError.clear();
    Using(tarvo::device::OwnUse::Opening);
    tarvo::hid::OpenResult result = m_transport ? m_transport->Open(m_info.path)
                                                : tarvo::hid::OpenResult{nullptr, "no transport"};
    if (!result.connection) {
        m_handlesOpen.Reset();
        m_openError = std::move(result.error);
        Using(tarvo::device::OwnUse::Closed);
        return false;
    }
    if (result.device && !SameConverter(*result.device, m_info)) {
        // Replugged since it was listed: its path now leads to another device.
        result.connection.reset();
        m_handlesOpen.Reset();
        m_openError = "refused: " + Identity(*result.device) + " answers there, listed was " + Identity(m_info);
        Using(tarvo::device::OwnUse::Closed);
        return false;
    }
    // Every open handle gets every input report: only the program holding the
    // converter may talk to it, or answers would go to the wrong program.
    tarvo::hid::LockResult lock;
    const auto deadline = std::chrono::steady_clock::now() + m_lockWait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto slice = m_lockGiveUp ? std::min(left, tarvo::device::kLockWaitSlice) : left;
        lock = result.connection->Lock(std::max(slice, std::chrono::milliseconds(0)));
        if (lock.status == tarvo::hid::LockStatus::Held || slice >= left || m_lockGiveUp())
            break;
    }
    if (lock.status == tarvo::hid::LockStatus::InUse) {
        result.connection.reset();
        m_handlesOpen.Reset();
        m_inUse = true;
        m_inUseBy = lock.holder;
        m_openError = tarvo::text::WideToUtf8(tarvo::device::kInUseText) +
                      (lock.holder.empty() ? std::string() : " (" + lock.holder + ")");
        Using(tarvo::device::OwnUse::Closed);
        return false;
    }
    m_connection = std::move(result.connection);
    m_writeOpen = true;
    m_handlesOpen.Set();
    return true;
}

void CDevice::CloseHandles()
{
    m_handlesOpen.Reset();
    m_writeOpen = false;
    if (m_connection)
        m_connection->Cancel();
    // Only called without a running reader (a reader's connection goes in Close).
    if (!m_readThread.joinable()) {
        m_connection.reset();
        Using(tarvo::device::OwnUse::Closed);
    }
}

void CDevice::Using(tarvo::device::OwnUse use)
{
    // Opening and Closed pair up once per use; Changed comes only between them.
    if (use == tarvo::device::OwnUse::Opening ? m_using : !m_using)
        return;
    if (use != tarvo::device::OwnUse::Changed)
        m_using = use == tarvo::device::OwnUse::Opening;
    if (m_useObserver)
        m_useObserver(use);
}

bool CDevice::writeReport(const uint8_t* frame)
{
    if (!m_writeOpen || !m_connection)
        return false;
    // Reports longer than a frame go out zero-padded; shorter ones are its prefix.
    std::copy_n(frame, protocol::kFrameSize, m_writeBuffer.begin());
    const std::span<const uint8_t> report(m_writeBuffer.data(), m_outputReportLength);
    if (m_trace)
        m_trace(TraceDirection::Out, report);
    return m_connection->Write(report);
}

void CDevice::Log(const wchar_t* format, ...)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    wchar_t stamp[32];
    std::swprintf(stamp, 32, L"%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    va_list args;
    va_start(args, format);
    const std::wstring message = FormatV(format, args);
    va_end(args);

    std::wstring line;
    line.reserve(message.size() + 24);
    line.append(L"[").append(stamp).append(L"] ").append(message);

    std::lock_guard lock(m_logLock);
    m_log.push_back(std::move(line));
    if (m_log.size() > kMaxLogLines)
        m_log.pop_front();
}

std::deque<std::wstring> CDevice::GetLog() const
{
    std::lock_guard lock(m_logLock);
    return m_log;
}

tarvo::device::Failure CDevice::LastFailure() const
{
    std::lock_guard lock(m_logLock);
    return m_failure;
}

void CDevice::ClearFailure()
{
    std::lock_guard lock(m_logLock);
    m_failure = {};
}

void CDevice::Fail(tarvo::device::FailureKind kind, const wchar_t* command, std::string reason)
{
    std::lock_guard lock(m_logLock);
    m_failure = {kind, tarvo::text::WideToUtf8(command), std::move(reason)};
}

void CDevice::Pause()
{
    if (m_pauseHook)
        m_pauseHook(kReadRetryPause);
    else
        m_stopEvent.Wait(kReadRetryPause);
}

void CDevice::ReadThreadProc()
{
    // Room for the whole report even when it is longer than a frame; only the
    // first frame's worth is kept.
    std::vector<uint8_t> buffer(std::max<std::size_t>(protocol::kFrameSize, m_inputReportLength));
    const std::span<uint8_t> report(buffer.data(), m_inputReportLength);
    do {
        m_handlesOpen.Wait();
        tarvo::hid::Connection* connection = m_connection.get();
        if (!connection) {
            Pause();
            continue;
        }
        // Cleared so that a short report carries nothing of the one before.
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        const tarvo::hid::ReadResult result = connection->Read(report);
        if (result.status == tarvo::hid::ReadStatus::Cancelled)
            continue;
        if (result.status == tarvo::hid::ReadStatus::Disconnected)
            m_wentAway.store(true);
        if (result.status != tarvo::hid::ReadStatus::Ok) {
            Pause();
            continue;
        }
        if (m_trace)
            m_trace(TraceDirection::In, std::span<const uint8_t>(buffer.data(), result.length));

        const uint8_t responseId = buffer[protocol::kOffCommand];
        if (responseId == kResponseIdNone)
            continue;
        const protocol::ResponseEvent event = protocol::EventOf(responseId);
        if (event == protocol::kEvNone) {
            Pause();
            continue;
        }
        bool kept = false;
        {
            std::lock_guard lock(m_responseLock);
            // An answer is taken only by the command that waits for its id and
            // seqno, once: a report of another program's command, or a late one,
            // must never stand in for it.
            const bool awaited = !protocol::AnswersACommand(event) ||
                                 m_awaiting[event] == int{buffer[protocol::kOffSeqno]};
            if (awaited && !m_answerFresh[event]) {
                std::copy_n(buffer.begin(), protocol::kFrameSize, m_answers[event].begin());
                m_answerFresh[event] = true;
                kept = true;
            } else if (!awaited) {
                m_strayReports.fetch_add(1);
            }
        }
        // Signalled just after the lock is let go: a command woken while the
        // reader still held it would only block on it again (a second wake-up
        // per transaction). The copy is complete before the signal either way.
        if (kept)
            m_events[event].Set();
    } while (m_stop.load() == 0);
}

template <typename Encode, typename Take>
bool CDevice::Transact(const wchar_t* name, uint8_t command, Encode&& encode, Take&& take)
{
    std::array<uint8_t, protocol::kFrameSize> frame{};
    const uint8_t seqno = m_seqno++;
    encode(std::span<uint8_t>(frame), seqno);

    const protocol::ResponseEvent slot = protocol::EventOf(command);
    tarvo::device::ManualResetEvent& event = m_events[slot];
    const auto awaitNothing = [&] {
        std::lock_guard lock(m_responseLock);
        m_awaiting[slot] = -1;
    };
    {
        std::lock_guard lock(m_responseLock);
        m_answerFresh[slot] = false;
        m_awaiting[slot] = seqno;
        event.Reset();
    }
    if (!writeReport(frame.data())) {
        awaitNothing();
        Log(L"Error: %ls(writeReport)", name);
        std::string why = m_connection ? m_connection->LastWriteError() : std::string();
        Fail(tarvo::device::FailureKind::NotSent, name, why.empty() && !m_writeOpen ? "the converter is not open" : why);
        return false;
    }
    if (!event.Wait(kCommandTimeout, m_responseSpin)) {
        awaitNothing();
        Log(L"Error: %ls(command timeout)", name);
        Fail(tarvo::device::FailureKind::NoAnswer, name);
        return false;
    }

    std::lock_guard lock(m_responseLock);
    const std::span<const uint8_t> response(m_answers[slot]);
    m_answerFresh[slot] = false;
    m_awaiting[slot] = -1;
    event.Reset();
    return take(response);
}

bool CDevice::IICR(uint8_t address, uint32_t reg, uint32_t& value)
{
    return Transact(
        L"IICR", protocol::kCmdI2cRead,
        [&](std::span<uint8_t> f, uint8_t seqno) {
            protocol::EncodeI2cRequest(f, protocol::kCmdI2cRead, seqno, protocol::IicrRequest(address, reg));
        },
        [&](std::span<const uint8_t> r) {
            value = protocol::DecodeI2cAnswer(r).data;
            return true;
        });
}

bool CDevice::IICRe(uint8_t& value)
{
    return Transact(
        L"IICRe", protocol::kCmdI2cRead,
        [](std::span<uint8_t> f, uint8_t seqno) {
            protocol::EncodeI2cRequest(f, protocol::kCmdI2cRead, seqno, protocol::IicreRequest());
        },
        [&](std::span<const uint8_t> r) {
            const protocol::I2cAnswer answer = protocol::DecodeI2cAnswer(r);
            if (answer.errorFlag != 0) {
                Log(L"Error: IICRe(err returned)");
                Fail(tarvo::device::FailureKind::Refused, L"IICRe");
                return false;
            }
            value = static_cast<uint8_t>(answer.data);
            return true;
        });
}

bool CDevice::IICW(uint32_t value)
{
    return Transact(
        L"IICW", protocol::kCmdI2cWrite,
        [&](std::span<uint8_t> f, uint8_t seqno) {
            protocol::EncodeI2cRequest(f, protocol::kCmdI2cWrite, seqno, protocol::IicwRequest(value));
        },
        [](std::span<const uint8_t>) { return true; });
}

bool CDevice::SPIR(uint8_t& value)
{
    return Transact(
        L"SPIR", protocol::kCmdSpiRead,
        [](std::span<uint8_t> f, uint8_t seqno) {
            protocol::EncodeSpiRequest(f, protocol::kCmdSpiRead, seqno, {});
        },
        [&](std::span<const uint8_t> r) {
            value = protocol::DecodeSpiAnswer(r);
            return true;
        });
}

bool CDevice::SPIW(uint8_t value)
{
    return Transact(
        L"SPIW", protocol::kCmdSpiWrite,
        [&](std::span<uint8_t> f, uint8_t seqno) {
            protocol::SpiRequest request;
            request.value = value;
            protocol::EncodeSpiRequest(f, protocol::kCmdSpiWrite, seqno, request);
        },
        [](std::span<const uint8_t>) { return true; });
}

bool CDevice::GPIOR(uint32_t& first, uint32_t& second)
{
    return Transact(
        L"GPIOR", protocol::kCmdGpioRead,
        [](std::span<uint8_t> f, uint8_t seqno) { protocol::EncodeGpioRequest(f, protocol::kCmdGpioRead, seqno); },
        [&](std::span<const uint8_t> r) {
            const protocol::GpioWords words = protocol::DecodeGpioWords(r);
            first = words.first;
            second = words.second;
            return true;
        });
}

bool CDevice::GPIOW(uint32_t first, uint32_t second)
{
    return Transact(
        L"GPIOW", protocol::kCmdGpioWrite,
        [&](std::span<uint8_t> f, uint8_t seqno) {
            protocol::EncodeGpioRequest(f, protocol::kCmdGpioWrite, seqno, {first, second});
        },
        [](std::span<const uint8_t>) { return true; });
}

bool CDevice::VER(uint32_t& version)
{
    return Transact(
        L"VER", protocol::kCmdVersion,
        [](std::span<uint8_t> f, uint8_t seqno) { protocol::EncodeVersionRequest(f, seqno); },
        [&](std::span<const uint8_t> r) {
            version = protocol::DecodeVersionAnswer(r);
            return true;
        });
}

bool CDevice::BlinkLED(bool start)
{
    if (m_productId != kProductId)
        return false;
    Log(start ? L"BlinkLED start" : L"BlinkLED stop");
    uint8_t value = 0;
    if (!SPIR(value))
        return true;
    const bool lit = (value & protocol::kLedBlinkBit) != 0;
    if (start && !lit)
        SPIW(static_cast<uint8_t>(value | protocol::kLedBlinkBit));
    else if (!start && lit)
        SPIW(static_cast<uint8_t>(value & ~protocol::kLedBlinkBit));
    return true;
}

bool CDevice::GetUsbCtrlMode(bool& enabled, uint8_t* read)
{
    if (m_productId != kProductId) {
        Fail(tarvo::device::FailureKind::Unsupported);
        return false;
    }
    uint8_t value = 0;
    if (!IICRe(value))
        return false;
    enabled = tarvo::device::UsbCtrlEnabled(value);
    if (read)
        *read = value;
    Log(L"UsbCtrlMode: %ls(value=%02x)", enabled ? L"ON" : L"OFF", unsigned{value});
    return true;
}

bool CDevice::ReadSettings(uint32_t& word)
{
    if (m_productId != kProductId) {
        Fail(tarvo::device::FailureKind::Unsupported);
        return false;
    }
    uint32_t value = 0;
    if (!IICR(protocol::kSettingsDevice, protocol::kSettingsRegister, value))
        return false;
    Log(L"Read settings: %08x", unsigned{value});
    word = value;
    return true;
}

bool CDevice::ReadFirmwareVersion(uint32_t& word)
{
    return IICR(protocol::kSettingsDevice, protocol::kFirmwareRegister, word);
}

bool CDevice::WriteSettings(uint32_t word)
{
    if (m_productId != kProductId) {
        Fail(tarvo::device::FailureKind::Unsupported);
        return false;
    }
    Log(L"Write settings: %08x", unsigned{word});

    uint32_t first = 0;
    uint32_t second = 0;
    const bool readBefore = GPIOR(first, second);
    // Sent is enough to count as released: an unanswered GPIOW may have taken.
    bool released = false;
    if (readBefore) {
        GPIOW(first, second & ~protocol::kWriteProtectBit);
        released = true;
    }

    const bool written = IICW(word);
    // Sent is enough here too: watchers read it once this program lets go.
    if (m_connection) {
        m_connection->Changed();
        Using(tarvo::device::OwnUse::Changed);
    }

    // Read afresh: the release may not have taken, and the restore must not
    // write back stale words. Without a fresh read, the words read before the
    // release serve.
    uint32_t freshFirst = 0;
    uint32_t freshSecond = 0;
    if (GPIOR(freshFirst, freshSecond)) {
        first = freshFirst;
        second = freshSecond;
    } else if (!readBefore) {
        return written;  // nothing was released, and there is nothing to restore from
    }
    const uint32_t restored = second | protocol::kWriteProtectBit;
    if (GPIOW(first, restored) || GPIOW(first, restored))
        return written;
    if (!released)
        return written;
    Log(L"Error: WriteSettings(write protect may be released)");
    Fail(tarvo::device::FailureKind::WriteProtect, L"GPIOW");
    return false;
}
