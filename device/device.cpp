#include "device/device.h"

#include "hid/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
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

    // The frames need these lengths; a shorter device would have its commands
    // cut off or its answers read past the report.
    if (m_outputReportLength < protocol::kMinOutputReportLength ||
        m_inputReportLength < protocol::kMinInputReportLength) {
        Log(L"Failed to open %ls", m_strDevicePath.c_str());
        Log(L"Report lengths too short for the protocol (input %u, output %u; at least %u and %u)",
            unsigned{m_inputReportLength}, unsigned{m_outputReportLength},
            unsigned(protocol::kMinInputReportLength), unsigned(protocol::kMinOutputReportLength));
        return E_FAIL;
    }
    if (!OpenHandles()) {
        Log(L"Failed to open %ls", m_strDevicePath.c_str());
        if (!m_openError.empty())
            Log(L"%ls", tarvo::text::Utf8ToWide(m_openError).c_str());
        return E_FAIL;
    }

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
    return S_OK;
}

bool CDevice::OpenHandles()
{
    if (m_connection)
        return false;
    m_openError.clear();
    tarvo::hid::OpenResult result = m_transport ? m_transport->Open(m_info.path)
                                                : tarvo::hid::OpenResult{nullptr, "no transport"};
    if (!result.connection) {
        m_handlesOpen.Reset();
        m_openError = std::move(result.error);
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
    if (!m_readThread.joinable())
        m_connection.reset();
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

std::wstring CDevice::LastErrorLine() const
{
    static constexpr std::wstring_view kError = L"Error: ";
    std::lock_guard lock(m_logLock);
    for (auto it = m_log.rbegin(); it != m_log.rend(); ++it) {
        // "[yyyy/mm/dd hh:mm:ss] message"
        const std::size_t start = it->find(L"] ");
        if (start != std::wstring::npos && it->compare(start + 2, kError.size(), kError) == 0)
            return it->substr(start + 2);
    }
    return {};
}

int CDevice::EventForResponseId(uint8_t id)
{
    switch (id) {
    case protocol::kCmdVersion: return kEvVer;
    case protocol::kCmdI2cRead: return kEvI2cRead;
    case protocol::kCmdI2cWrite: return kEvI2cWrite;
    case protocol::kCmdGpioWrite: return kEvGpioWrite;
    case protocol::kCmdGpioRead: return kEvGpioRead;
    case protocol::kCmdSpiWrite: return kEvSpiWrite;
    case protocol::kCmdSpiRead: return kEvSpiRead;
    case 0x64: return kEv100;
    case 0x65: return kEv101;
    case 0x0E: return kEv14;
    case 0x66:
    case 0x69: return kEv102And105;
    default: return -1;
    }
}

void CDevice::Pause()
{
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
        const int event = EventForResponseId(responseId);
        {
            std::lock_guard lock(m_responseLock);
            std::copy_n(buffer.begin(), protocol::kFrameSize, m_lastResponse.begin());
        }
        // Signalled just after the lock is let go: a command woken while the
        // reader still held it would only block on it again (a second wake-up
        // per transaction). The copy is complete before the signal either way.
        if (event >= 0) {
            m_events[event].Set();
            continue;
        }
        Pause();
    } while (m_stop.load() == 0);
}

template <typename Fill, typename Take>
bool CDevice::Transact(const wchar_t* name, uint8_t command, Fill&& fill, Take&& take)
{
    std::array<uint8_t, protocol::kFrameSize> frame{};
    const uint8_t seqno = m_seqno++;
    frame[protocol::kOffCommand] = command;
    frame[protocol::kOffSeqno] = seqno;
    fill(std::span<uint8_t>(frame));

    tarvo::device::ManualResetEvent& event = m_events[EventForResponseId(command)];
    event.Reset();  // clears what a late answer to an earlier command left
    if (!writeReport(frame.data())) {
        Log(L"Error: %ls(writeReport)", name);
        return false;
    }
    if (!event.Wait(kCommandTimeout, m_responseSpin)) {
        Log(L"Error: %ls(command timeout)", name);
        return false;
    }
    event.Reset();

    std::lock_guard lock(m_responseLock);
    const std::span<const uint8_t> response(m_lastResponse);
    if (response[protocol::kOffSeqno] != seqno) {
        Log(L"Error: %ls(seqno mismatch)", name);
        return false;
    }
    return take(response);
}

bool CDevice::IICR(uint8_t address, uint32_t reg, uint32_t& value)
{
    return Transact(
        L"IICR", protocol::kCmdI2cRead,
        [&](std::span<uint8_t> f) {
            f[protocol::kOffI2cFixed1] = 1;
            f[protocol::kOffI2cAddress] = address;
            f[protocol::kOffI2cFixed2] = 1;
            protocol::PutU32(f, protocol::kOffI2cRegister, reg);
            f[protocol::kOffI2cLength] = 4;
        },
        [&](std::span<const uint8_t> r) {
            value = protocol::GetU32(r, protocol::kOffI2cData);
            return true;
        });
}

bool CDevice::IICRe(uint8_t& value)
{
    return Transact(
        L"IICRe", protocol::kCmdI2cRead,
        [](std::span<uint8_t> f) {
            f[protocol::kOffI2cFixed1] = 1;
            f[protocol::kOffI2cAddress] = protocol::kUsbCtrlDevice;
            f[protocol::kOffI2cFixed2] = 1;
            protocol::PutU32(f, protocol::kOffI2cRegister, protocol::kUsbCtrlRegister);
            f[protocol::kOffI2cLength] = 1;
        },
        [&](std::span<const uint8_t> r) {
            if (r[protocol::kOffErrorFlag] != 0) {
                Log(L"Error: IICRe(err returned)");
                return false;
            }
            value = r[protocol::kOffI2cData];
            return true;
        });
}

bool CDevice::IICW(uint32_t value)
{
    return Transact(
        L"IICW", protocol::kCmdI2cWrite,
        [&](std::span<uint8_t> f) {
            f[protocol::kOffI2cFixed1] = 1;
            f[protocol::kOffI2cAddress] = protocol::kSettingsDevice;
            f[protocol::kOffI2cFixed2] = 1;
            protocol::PutU32(f, protocol::kOffI2cRegister, protocol::kSettingsRegister);
            f[protocol::kOffI2cLength] = 4;
            protocol::PutU32(f, protocol::kOffI2cData, value);
        },
        [](std::span<const uint8_t>) { return true; });
}

bool CDevice::SPIR(uint8_t& value)
{
    return Transact(
        L"SPIR", protocol::kCmdSpiRead,
        [](std::span<uint8_t> f) {
            f[protocol::kOffSpiBus] = protocol::kSpiBus;
            f[protocol::kOffSpiChip] = protocol::kSpiChip;
        },
        [&](std::span<const uint8_t> r) {
            value = r[protocol::kOffSpiValue];
            return true;
        });
}

bool CDevice::SPIW(uint8_t value)
{
    return Transact(
        L"SPIW", protocol::kCmdSpiWrite,
        [&](std::span<uint8_t> f) {
            f[protocol::kOffSpiBus] = protocol::kSpiBus;
            f[protocol::kOffSpiChip] = protocol::kSpiChip;
            f[protocol::kOffSpiValue] = value;
        },
        [](std::span<const uint8_t>) { return true; });
}

bool CDevice::GPIOR(uint32_t& first, uint32_t& second)
{
    return Transact(
        L"GPIOR", protocol::kCmdGpioRead,
        [](std::span<uint8_t> f) { f[protocol::kOffGpioSelect] = protocol::kGpioSelect; },
        [&](std::span<const uint8_t> r) {
            first = protocol::GetU32(r, protocol::kOffGpioFirst);
            second = protocol::GetU32(r, protocol::kOffGpioSecond);
            return true;
        });
}

bool CDevice::GPIOW(uint32_t first, uint32_t second)
{
    return Transact(
        L"GPIOW", protocol::kCmdGpioWrite,
        [&](std::span<uint8_t> f) {
            f[protocol::kOffGpioSelect] = protocol::kGpioSelect;
            protocol::PutU32(f, protocol::kOffGpioFirst, first);
            protocol::PutU32(f, protocol::kOffGpioSecond, second);
        },
        [](std::span<const uint8_t>) { return true; });
}

bool CDevice::VER(uint32_t& version)
{
    return Transact(
        L"VER", protocol::kCmdVersion, [](std::span<uint8_t>) {},
        [&](std::span<const uint8_t> r) {
            version = protocol::GetU32(r, protocol::kOffVersion);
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

bool CDevice::GetUsbCtrlMode(bool& enabled)
{
    if (m_productId != kProductId)
        return false;
    uint8_t value = 0;
    if (!IICRe(value))
        return false;
    enabled = (value & protocol::kUsbCtrlSwitchMask) == protocol::kUsbCtrlEnabledPosition;
    Log(L"UsbCtrlMode: %ls(value=%02x)", enabled ? L"ON" : L"OFF", unsigned{value});
    return true;
}

bool CDevice::ReadSettings(uint32_t& word)
{
    if (m_productId != kProductId)
        return false;
    uint32_t value = 0;
    if (!IICR(protocol::kSettingsDevice, protocol::kSettingsRegister, value))
        return false;
    Log(L"Read settings: %08x", unsigned{value});
    word = value;
    return true;
}

bool CDevice::WriteSettings(uint32_t word)
{
    if (m_productId != kProductId)
        return false;
    Log(L"Write settings: %08x", unsigned{word});

    uint32_t first = 0;
    uint32_t second = 0;
    if (GPIOR(first, second))
        GPIOW(first, second & ~protocol::kWriteProtectBit);

    const bool written = IICW(word);

    // Read afresh: the release may not have taken, and the restore must not
    // write back stale words.
    if (GPIOR(first, second))
        GPIOW(first, second | protocol::kWriteProtectBit);
    return written;
}
