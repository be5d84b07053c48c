// SPDX-License-Identifier: GPL-3.0-or-later
#include "hid/linux/hidraw_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "hid/file_lock.h"
#include "hid/report_descriptor.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tarvo::hid {

namespace {

// The kernel refuses larger descriptors (HID_MAX_DESCRIPTOR_SIZE).
constexpr std::size_t kMaxDescriptorSize = 4096;

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

using Fd = base::UniqueFd;

std::string Describe(int error)
{
    return std::strerror(error);
}

// The sysfs attribute is binary, so it is read as a file rather than through
// udev_device_get_sysattr_value, which stops at the first zero byte.
std::optional<std::vector<uint8_t>> ReadDescriptor(udev_device* hidParent)
{
    const char* syspath = udev_device_get_syspath(hidParent);
    if (!syspath)
        return std::nullopt;
    const std::string file = std::string(syspath) + "/report_descriptor";
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return std::nullopt;
    std::vector<uint8_t> bytes(kMaxDescriptorSize + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0 || got > kMaxDescriptorSize)
        return std::nullopt;
    bytes.resize(got);
    return bytes;
}

struct NodeFacts {
    DeviceInfo info;
    bool numbered = false;
};

// What one hidraw device says of itself; nullopt when any of it cannot be had.
std::optional<NodeFacts> Inspect(udev_device* hidraw)
{
    const char* node = udev_device_get_devnode(hidraw);
    // The parent is owned by the child; it must not be unreferenced.
    udev_device* parent = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    if (!node || !parent)
        return std::nullopt;
    const char* hidId = udev_device_get_property_value(parent, "HID_ID");
    if (!hidId)
        return std::nullopt;
    const auto ids = hidraw::ParseHidId(hidId);
    if (!ids)
        return std::nullopt;
    const auto descriptor = ReadDescriptor(parent);
    if (!descriptor)
        return std::nullopt;
    const auto lengths = ParseReportDescriptor(*descriptor);
    if (!lengths)
        return std::nullopt;

    NodeFacts facts;
    facts.info.path = node;
    facts.info.vendorId = ids->vendorId;
    facts.info.productId = ids->productId;
    if (const char* uniq = udev_device_get_property_value(parent, "HID_UNIQ"))
        facts.info.serial = hidraw::SerialFromUniq(uniq);
    // The USB device's sysfs name is its port path ("1-2.3"): bus, then the hub ports.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device")) {
        if (const char* port = udev_device_get_sysname(usb))
            facts.info.port = port;
    }
    facts.info.inputReportLength = lengths->input;
    facts.info.outputReportLength = lengths->output;
    facts.numbered = lengths->numbered;
    return facts;
}

// The udev device behind a node path: by its device number, or, where the node
// cannot be stat'ed as a character device, by its name under /dev.
UdevPtr<udev_device> FindNode(udev* u, const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        UdevPtr<udev_device> dev(udev_device_new_from_devnum(u, 'c', st.st_rdev));
        if (dev)
            return dev;
    }
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return UdevPtr<udev_device>(udev_device_new_from_subsystem_sysname(u, "hidraw", name.c_str()));
}

class HidrawConnection : public Connection {
public:
    HidrawConnection(Fd writeFd, Fd readFd, Fd cancelFd, uint16_t inputLength, bool numbered)
        : m_write(std::move(writeFd)),
          m_read(std::move(readFd)),
          m_cancel(std::move(cancelFd)),
          m_numbered(numbered),
          m_report(inputLength)
    {
    }

    bool Write(std::span<const uint8_t> report) override
    {
        if (report.empty())
            return false;
        for (;;) {
            const ssize_t n = ::write(m_write.Get(), report.data(), report.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                m_writeError = std::strerror(errno);
            else if (n != static_cast<ssize_t>(report.size()))
                m_writeError = "only " + std::to_string(n) + " of " + std::to_string(report.size()) + " bytes sent";
            return n == static_cast<ssize_t>(report.size());
        }
    }

    void Changed() override
    {
        // The node's times: watchers hear it as an attribute change.
        futimens(m_write.Get(), nullptr);
    }
    std::string LastWriteError() const override { return m_writeError; }

    ReadResult Read(std::span<uint8_t> buffer) override
    {
        for (;;) {
            if (m_cancelled.load())
                return {ReadStatus::Cancelled, 0};
            std::array<pollfd, 2> fds{{{m_read.Get(), POLLIN, 0}, {m_cancel.Get(), POLLIN, 0}}};
            const int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return {ReadStatus::Error, 0};
            }
            if (fds[1].revents != 0 || m_cancelled.load())
                return {ReadStatus::Cancelled, 0};
            if (fds[0].revents & POLLNVAL)
                return {ReadStatus::Error, 0};
            // Data still queued is delivered before a hang-up is reported.
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents & (POLLHUP | POLLERR))
                    return {ReadStatus::Disconnected, 0};
                continue;
            }
            const ReadResult result = ReadOne(buffer);
            if (result.status == ReadStatus::Error && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            return result;
        }
    }

    void Cancel() override
    {
        m_cancelled.store(true);
        const uint64_t one = 1;
        // The counter is never drained, so every later poll wakes at once too.
        while (::write(m_cancel.Get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    LockResult Lock(std::chrono::milliseconds wait) override
    {
        // On the read descriptor: the lock lives as long as the connection does.
        LockResult result = LockExclusive(m_read.Get(), wait);
        if (result.status != LockStatus::Held)
            return result;
        // The node queued what the holder before was answered; none of it is ours.
        while (::read(m_read.Get(), m_report.data(), m_report.size()) > 0) {
        }
        return result;
    }

private:
    // One report per read() call: hidraw hands out whole reports, and an
    // emulated node that is a plain stream must not be read past one report.
    ReadResult ReadOne(std::span<uint8_t> buffer)
    {
        // Without numbered reports hidraw leaves out the ID byte: it goes back in as 0.
        const std::size_t offset = m_numbered ? 0 : 1;
        if (m_report.size() <= offset) {
            errno = EINVAL;
            return {ReadStatus::Error, 0};
        }
        const ssize_t n = ::read(m_read.Get(), m_report.data() + offset, m_report.size() - offset);
        if (n < 0) {
            if (errno == ENODEV || errno == EIO || errno == EPIPE || errno == ECONNRESET)
                return {ReadStatus::Disconnected, 0};
            return {ReadStatus::Error, 0};
        }
        if (n == 0)
            return {ReadStatus::Disconnected, 0};
        m_report[0] = m_numbered ? m_report[0] : 0;
        const std::size_t length = std::min(buffer.size(), static_cast<std::size_t>(n) + offset);
        std::copy_n(m_report.begin(), length, buffer.begin());
        return {ReadStatus::Ok, length};
    }

    Fd m_write;
    Fd m_read;
    Fd m_cancel;
    bool m_numbered;
    std::vector<uint8_t> m_report;  // one report as the node gives it, plus the ID byte
    std::string m_writeError;  // why the last write failed
    std::atomic<bool> m_cancelled{false};
};

}  // namespace

namespace hidraw {

std::optional<HidId> ParseHidId(std::string_view value)
{
    std::array<uint32_t, 3> fields{};
    std::size_t field = 0;
    std::size_t digits = 0;
    for (const char c : value) {
        if (c == ':') {
            if (digits == 0 || ++field == fields.size())
                return std::nullopt;
            digits = 0;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        // Eight hex digits fill 32 bits; more cannot be an id.
        if (++digits > 8)
            return std::nullopt;
        fields[field] = fields[field] << 4 | static_cast<uint32_t>(v);
    }
    if (field != 2 || digits == 0 || fields[1] > 0xFFFF || fields[2] > 0xFFFF)
        return std::nullopt;
    return HidId{static_cast<uint16_t>(fields[1]), static_cast<uint16_t>(fields[2])};
}

std::wstring SerialFromUniq(std::string_view uniq)
{
    std::wstring serial = text::Utf8ToWide(uniq);
    // A zero character ends the serial number, as it would in a fixed buffer.
    serial.resize(std::min({serial.size(), serial.find(L'\0'), kMaxSerialChars}));
    return serial;
}

}  // namespace hidraw

namespace {

class UdevChangeWatch : public ChangeWatch {
public:
    UdevChangeWatch()
    {
        m_udev.reset(udev_new());
        if (!m_udev)
            return;
        m_monitor.reset(udev_monitor_new_from_netlink(m_udev.get(), "udev"));
        if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor.get(), "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(m_monitor.get()) < 0)
            m_monitor.reset();
    }

    bool Wait(std::chrono::milliseconds timeout) override
    {
        if (!m_monitor) {
            // No monitor (no netlink in a container): the caller still polls.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, static_cast<int>(timeout.count()));
            return false;
        }
        pollfd fd{udev_monitor_get_fd(m_monitor.get()), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0 || !(fd.revents & POLLIN))
            return false;
        while (UdevPtr<udev_device> dev{udev_monitor_receive_device(m_monitor.get())}) {
        }
        return true;
    }

private:
    UdevPtr<udev> m_udev;
    UdevPtr<udev_monitor> m_monitor;
};

}  // namespace

std::unique_ptr<ChangeWatch> HidrawTransport::Watch()
{
    return std::make_unique<UdevChangeWatch>();
}

std::vector<DeviceInfo> HidrawTransport::Enumerate()
{
    std::vector<DeviceInfo> found;
    UdevPtr<udev> u(udev_new());
    if (!u)
        return found;
    UdevPtr<udev_enumerate> e(udev_enumerate_new(u.get()));
    if (!e || udev_enumerate_add_match_subsystem(e.get(), "hidraw") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
        return found;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        const char* syspath = udev_list_entry_get_name(entry);
        UdevPtr<udev_device> dev(syspath ? udev_device_new_from_syspath(u.get(), syspath) : nullptr);
        if (!dev)
            continue;
        if (auto facts = Inspect(dev.get()))
            found.push_back(std::move(facts->info));
    }
    return found;
}

OpenResult HidrawTransport::Open(const std::string& path)
{
    OpenResult result;
    // Both opens are made, as a pair: the first failure is the one reported.
    Fd writeFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const int writeErrno = errno;
    Fd readFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int readErrno = errno;
    if (!writeFd.Valid() || !readFd.Valid()) {
        result.error = "cannot open " + path + ": " + Describe(!writeFd.Valid() ? writeErrno : readErrno);
        return result;
    }

    // The read side needs the report length and whether reports are numbered.
    std::optional<NodeFacts> facts;
    if (UdevPtr<udev> u(udev_new()); u) {
        // Another node of the same HID device (an input event node) is no hidraw node.
        auto dev = FindNode(u.get(), path);
        const char* subsystem = dev ? udev_device_get_subsystem(dev.get()) : nullptr;
        if (subsystem && std::strcmp(subsystem, "hidraw") == 0)
            facts = Inspect(dev.get());
    }
    if (!facts) {
        result.error = "cannot open " + path + ": no readable report descriptor";
        return result;
    }
    if (facts->info.inputReportLength == 0) {
        result.error = "cannot open " + path + ": the device has no input reports";
        return result;
    }

    Fd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancelFd.Valid()) {
        result.error = "cannot open " + path + ": " + Describe(errno);
        return result;
    }
    result.connection = std::make_unique<HidrawConnection>(std::move(writeFd), std::move(readFd), std::move(cancelFd),
                                                           facts->info.inputReportLength, facts->numbered);
    result.device = std::move(facts->info);
    return result;
}

}  // namespace tarvo::hid
