// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// mingw-w64's HID headers declare C functions without C linkage of their own.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>
#include <cfgmgr32.h>

#include "hid/windows/windows_transport.h"

#include "base/system_error.h"
#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <optional>
#include <vector>

namespace tarvo::hid {

namespace {

// HidD_GetSerialNumberString gets a zero-filled buffer of 40 bytes: 20 wide characters.
constexpr std::size_t kSerialChars = kMaxSerialChars;
static_assert(kSerialChars * sizeof(wchar_t) == 40, "the serial buffer is 40 bytes of UTF-16");

// SetupAPI checks cbSize against the fixed part of the detail record as its own
// build lays it out: 6 bytes in a 32-bit process (byte-packed), 8 in a 64-bit one.
static_assert(sizeof(void*) != 4 || sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6,
              "32-bit builds need the byte-packed detail record");
static_assert(sizeof(void*) != 8 || sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8,
              "64-bit builds need the 8-byte detail record");

// Closes a handle that is not INVALID_HANDLE_VALUE (or null, for events) when it goes.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE Get() const { return m_handle; }
    HANDLE Release()
    {
        const HANDLE handle = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return handle;
    }
    void Reset(HANDLE handle = INVALID_HANDLE_VALUE)
    {
        if (Valid())
            CloseHandle(m_handle);
        m_handle = handle;
    }

private:
    HANDLE m_handle;
};

class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : m_set(set) {}
    ~DeviceInfoSet()
    {
        if (Valid())
            SetupDiDestroyDeviceInfoList(m_set);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    bool Valid() const { return m_set != INVALID_HANDLE_VALUE; }
    HDEVINFO Get() const { return m_set; }

private:
    HDEVINFO m_set;
};

class PreparsedData {
public:
    PreparsedData() = default;
    ~PreparsedData()
    {
        if (m_data)
            HidD_FreePreparsedData(m_data);
    }
    PreparsedData(const PreparsedData&) = delete;
    PreparsedData& operator=(const PreparsedData&) = delete;

    bool Get(HANDLE device) { return HidD_GetPreparsedData(device, &m_data) && m_data; }
    PHIDP_PREPARSED_DATA Data() const { return m_data; }

private:
    PHIDP_PREPARSED_DATA m_data = nullptr;
};

// The handle stays unusable for reads once the device has gone; these codes say so.
bool IsUnplug(DWORD code)
{
    switch (code) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
    case ERROR_BAD_COMMAND:
    // The HID class driver ends the reads pending on a device being removed, and
    // refuses later ones, with "delete pending", which Win32 reports as access
    // denied: seen under Wine 8 on a hidraw node unplugged during a read. On a
    // handle already open for reading it can mean nothing else.
    case ERROR_ACCESS_DENIED:
        return true;
    default:
        return false;
    }
}

// The input report length of an open interface; 0 when it cannot be had.
std::size_t InputReportLength(HANDLE device)
{
    PreparsedData preparsed;
    if (!preparsed.Get(device))
        return 0;
    HIDP_CAPS caps{};
    if (HidP_GetCaps(preparsed.Data(), &caps) != HIDP_STATUS_SUCCESS)
        return 0;
    return caps.InputReportByteLength;
}

class WindowsConnection : public Connection {
public:
    WindowsConnection(std::wstring path, HANDLE write, HANDLE read, HANDLE ioEvent, HANDLE cancelEvent,
                      std::size_t inputLength)
        : m_path(std::move(path)),
          m_write(write),
          m_read(read),
          m_ioEvent(ioEvent),
          m_cancelEvent(cancelEvent),
          m_report(inputLength)
    {
    }

    // The reader has been joined by now (the interface's contract), so no read is pending.
    ~WindowsConnection() override = default;

    bool Write(std::span<const uint8_t> report) override
    {
        if (report.empty() || report.size() > MAXDWORD)
            return false;
        DWORD written = 0;
        if (WriteFile(m_write.Get(), report.data(), static_cast<DWORD>(report.size()), &written, nullptr) != 0)
            return true;
        m_writeError = base::SystemErrorText(GetLastError());
        return false;
    }
    std::string LastWriteError() const override { return m_writeError; }

    ReadResult Read(std::span<uint8_t> buffer) override
    {
        if (m_cancelled.load())
            return {ReadStatus::Cancelled, 0};
        // HID.DLL refuses a read shorter than the input report, so a short caller
        // buffer is served from a report-sized one and the report is cut to it.
        std::vector<uint8_t>& target = m_report;
        if (target.size() < buffer.size())
            target.resize(buffer.size());
        if (target.empty() || target.size() > MAXDWORD)
            return {ReadStatus::Error, 0};

        OVERLAPPED overlapped{};
        overlapped.hEvent = m_ioEvent.Get();
        ResetEvent(m_ioEvent.Get());
        DWORD got = 0;
        bool cancelled = false;
        if (!ReadFile(m_read.Get(), target.data(), static_cast<DWORD>(target.size()), &got, &overlapped)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING)
                return Failed(error);
            const HANDLE waits[2] = {m_ioEvent.Get(), m_cancelEvent.Get()};
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0) {
                // Cancelled (or the wait itself failed): end the read and wait for it
                // to be over, since it writes into `target` and `overlapped`.
                cancelled = true;
                CancelIoEx(m_read.Get(), &overlapped);
            }
            if (!GetOverlappedResult(m_read.Get(), &overlapped, &got, TRUE)) {
                const DWORD failure = GetLastError();
                if (cancelled || m_cancelled.load())
                    return {ReadStatus::Cancelled, 0};
                return Failed(failure);
            }
        }
        if (cancelled || m_cancelled.load())
            return {ReadStatus::Cancelled, 0};
        if (got == 0)
            return {ReadStatus::Error, 0};
        const std::size_t length = std::min<std::size_t>({got, buffer.size(), target.size()});
        std::copy_n(target.begin(), length, buffer.begin());
        return {ReadStatus::Ok, length};
    }

    void Cancel() override
    {
        m_cancelled.store(true);
        SetEvent(m_cancelEvent.Get());
    }

    // The lock is the existence of a named event: its first creator holds it,
    // and it goes with the holder's last handle, when the holder ends too.
    LockResult Lock(std::chrono::milliseconds wait) override
    {
        const std::wstring name = UseLockName(m_path);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
            const DWORD error = GetLastError();
            if (event && error != ERROR_ALREADY_EXISTS) {
                m_lock.Reset(event);
                // What the handle queued for the holder before is not ours.
                HidD_FlushQueue(m_read.Get());
                return {};
            }
            if (event)
                CloseHandle(event);
            // Denied: a holder of another account (a service) made it. Another
            // error: no named objects to be had, so nothing to share.
            else if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_HANDLE)
                return {};
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return {LockStatus::InUse, {}};
            const auto pause = std::min<std::chrono::steady_clock::duration>(kLockRetryPause, deadline - now);
            Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(pause).count()));
        }
    }

private:
    ReadResult Failed(DWORD error) const
    {
        if (m_cancelled.load())
            return {ReadStatus::Cancelled, 0};
        return {IsUnplug(error) ? ReadStatus::Disconnected : ReadStatus::Error, 0};
    }

    const std::wstring m_path;
    ScopedHandle m_write;
    ScopedHandle m_read;
    ScopedHandle m_ioEvent;      // manual-reset; signalled when the pending read completes
    ScopedHandle m_cancelEvent;  // manual-reset; set once by Cancel and never reset
    std::atomic<bool> m_cancelled{false};
    std::vector<uint8_t> m_report;  // one input report, used by the reader thread only
    std::string m_writeError;       // why the last write failed
    ScopedHandle m_lock;            // the named event that says this program uses the interface
};

}  // namespace

// The first location path of the device node or its nearest ancestor that has
// one ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"): the USB port, which
// stays when the enumeration order changes. Empty when none says.
std::string LocationPath(DEVINST node)
{
    for (int depth = 0; depth < 8; ++depth) {
        ULONG type = 0, size = 0;
        if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_PATHS, &type, nullptr, &size, 0) ==
                CR_BUFFER_SMALL &&
            size >= sizeof(wchar_t)) {
            std::vector<wchar_t> paths(size / sizeof(wchar_t) + 1, L'\0');
            if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_PATHS, &type, paths.data(), &size, 0) ==
                    CR_SUCCESS &&
                paths[0] != L'\0')
                return text::WideToUtf8(paths.data());  // the first string of the list
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS)
            break;
        node = parent;
    }
    return {};
}

std::wstring UseLockName(const std::wstring& devicePath)
{
    // "\\?\hid#vid_1209&pid_a017#7&1a2b&0&0000#{4d1e55b2-...}": the instance
    // path lies between the prefix and the interface class.
    std::wstring instance = devicePath;
    if (instance.rfind(L"\\\\?\\", 0) == 0 || instance.rfind(L"\\\\.\\", 0) == 0)
        instance.erase(0, 4);
    if (const std::size_t guid = instance.rfind(L"#{"); guid != std::wstring::npos)
        instance.erase(guid);
    for (wchar_t& c : instance) {
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        else if (c == L'\\')
            c = L'#';  // the one character an object name may not hold
    }
    std::wstring name = L"Global\\TarvoNCtrl-" + instance;
    // Names are at most MAX_PATH long: a longer one keeps its start and a hash of the whole.
    if (name.size() > 200) {
        uint64_t hash = 1469598103934665603ull;
        for (const wchar_t c : instance)
            hash = (hash ^ static_cast<uint16_t>(c)) * 1099511628211ull;
        wchar_t hex[20];
        std::swprintf(hex, 20, L"-%016llx", static_cast<unsigned long long>(hash));
        name = name.substr(0, 180) + hex;
    }
    return name;
}

std::wstring SerialFromBuffer(const wchar_t* buffer, std::size_t capacity)
{
    if (!buffer)
        return {};
    return std::wstring(buffer, wcsnlen(buffer, capacity));
}

std::vector<DeviceInfo> WindowsTransport::Enumerate()
{
    std::vector<DeviceInfo> found;
    GUID hidGuid{};
    HidD_GetHidGuid(&hidGuid);
    DeviceInfoSet set(SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.Valid())
        return found;

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(interfaceData);
        if (!SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &hidGuid, index, &interfaceData))
            break;

        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set.Get(), &interfaceData, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        // operator new aligns for any fixed-size type, the record's DWORD included.
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]());
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA node{};
        node.cbSize = sizeof(node);
        if (!SetupDiGetDeviceInterfaceDetailW(set.Get(), &interfaceData, detail, size, nullptr, &node))
            continue;
        // The path ends at its zero, or at the buffer's end if the service left none.
        const std::size_t pathCapacity =
            (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
        const std::wstring devicePath(detail->DevicePath, wcsnlen(detail->DevicePath, pathCapacity));

        ScopedHandle query(CreateFileW(devicePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
        if (!query.Valid())
            continue;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof(attributes);
        if (!HidD_GetAttributes(query.Get(), &attributes))
            continue;
        HIDP_CAPS caps{};
        {
            PreparsedData preparsed;
            if (!preparsed.Get(query.Get()))
                continue;
            if (HidP_GetCaps(preparsed.Data(), &caps) != HIDP_STATUS_SUCCESS)
                continue;
        }
        wchar_t serial[kSerialChars] = {};
        HidD_GetSerialNumberString(query.Get(), serial, sizeof(serial));

        DeviceInfo info;
        info.path = text::WideToUtf8(devicePath);
        info.vendorId = attributes.VendorID;
        info.productId = attributes.ProductID;
        info.serial = SerialFromBuffer(serial, kSerialChars);
        info.inputReportLength = caps.InputReportByteLength;
        info.outputReportLength = caps.OutputReportByteLength;
        info.port = LocationPath(node.DevInst);
        found.push_back(std::move(info));
    }
    return found;
}

OpenResult WindowsTransport::Open(const std::string& path)
{
    const std::wstring widePath = text::Utf8ToWide(path);
    ScopedHandle write(CreateFileW(widePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    if (!write.Valid())
        return {nullptr, "cannot open " + path + " for writing: " + base::SystemErrorText(GetLastError())};
    // Overlapped, so that a pending read can be ended: closing a handle does not end it.
    ScopedHandle read(CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!read.Valid())
        return {nullptr, "cannot open " + path + " for reading: " + base::SystemErrorText(GetLastError())};
    ScopedHandle ioEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle cancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ioEvent.Valid() || !cancelEvent.Valid())
        return {nullptr, "cannot open " + path + ": no event for the reader: " + base::SystemErrorText(GetLastError())};

    // Who answers at this path now, for the caller to compare with what was listed.
    std::optional<DeviceInfo> opened;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof(attributes);
    if (HidD_GetAttributes(write.Get(), &attributes)) {
        wchar_t serial[kSerialChars] = {};
        HidD_GetSerialNumberString(write.Get(), serial, sizeof(serial));
        opened.emplace();
        opened->path = path;
        opened->vendorId = attributes.VendorID;
        opened->productId = attributes.ProductID;
        opened->serial = SerialFromBuffer(serial, kSerialChars);
    }

    const std::size_t inputLength = InputReportLength(read.Get());
    auto connection = std::make_unique<WindowsConnection>(widePath, write.Get(), read.Get(), ioEvent.Get(),
                                                          cancelEvent.Get(), inputLength);
    // The connection owns them now.
    write.Release();
    read.Release();
    ioEvent.Release();
    cancelEvent.Release();
    return {std::move(connection), {}, std::move(opened)};
}

}  // namespace tarvo::hid
