// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/kernel/uhid_converter.h"

#include "hid/report_descriptor.h"
#include "hid/virtual/virtual_transport.h"

#include <linux/uhid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarvo::kernel {

namespace {

constexpr const char* kUhidNode = "/dev/uhid";
constexpr const char* kName = "Tarvo N3 A (uhid)";
constexpr uint16_t kVersion = 0x0100;
// A report to the converter waits this long for room in the socket.
constexpr int kSendTimeoutMs = 1000;

std::string ErrnoText()
{
    return std::strerror(errno);
}

template <std::size_t N> void CopyText(uint8_t (&field)[N], const std::string& text)
{
    // The field keeps a terminating zero.
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

bool WriteEvent(int fd, const uhid_event& event)
{
    for (;;) {
        const ssize_t n = ::write(fd, &event, sizeof event);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(sizeof event);
    }
}

// The hidraw node whose hid parent has HID_PHYS=`phys`; empty when there is none yet.
std::string NodeWithPhys(const std::string& phys)
{
    DIR* dir = ::opendir("/sys/class/hidraw");
    if (!dir)
        return {};
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("hidraw", 0) != 0)
            continue;
        std::ifstream uevent("/sys/class/hidraw/" + name + "/device/uevent");
        std::string line;
        while (std::getline(uevent, line)) {
            if (line == "HID_PHYS=" + phys)
                found = "/dev/" + name;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

struct UhidConverter::Impl {
    int socketFd = -1;
    int uhidFd = -1;
    int stopFd = -1;
    int goneFd = -1;
    bool numbered = false;
    std::string phys;
    std::string serial;
    std::thread relay;

    ~Impl()
    {
        for (int fd : {socketFd, uhidFd, stopFd, goneFd})
            if (fd >= 0)
                ::close(fd);
    }

    bool Send(const uint8_t* data, std::size_t size)
    {
        pollfd out{socketFd, POLLOUT, 0};
        if (::poll(&out, 1, kSendTimeoutMs) <= 0)
            return false;
        return ::send(socketFd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(size);
    }

    // What the kernel asks of the device. False when the converter cannot be reached any more.
    bool FromKernel()
    {
        uhid_event event{};
        const ssize_t n = ::read(uhidFd, &event, sizeof event);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        if (n < static_cast<ssize_t>(sizeof event.type))
            return true;
        switch (event.type) {
        case UHID_OUTPUT:
            // The kernel hands on the report as it was written, report-ID byte first: the packet as is.
            return Send(event.u.output.data, std::min<std::size_t>(event.u.output.size, UHID_DATA_MAX));
        case UHID_GET_REPORT: {
            // The converter has no feature reports and answers no GET_REPORT.
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = event.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            return WriteEvent(uhidFd, reply);
        }
        case UHID_SET_REPORT: {
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = event.u.set_report.id;
            reply.u.set_report_reply.err = EIO;
            return WriteEvent(uhidFd, reply);
        }
        default:
            return true;
        }
    }

    // One report from the converter. False once it has closed its connection.
    bool FromConverter()
    {
        uint8_t packet[UHID_DATA_MAX + 1];
        const ssize_t n = ::recv(socketFd, packet, sizeof packet, MSG_DONTWAIT);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false;
        // A device without numbered reports gives the kernel the report alone.
        const std::size_t skip = numbered ? 0 : 1;
        uhid_event event{};
        event.type = UHID_INPUT2;
        const std::size_t size = static_cast<std::size_t>(n) > skip ? static_cast<std::size_t>(n) - skip : 0;
        event.u.input2.size = static_cast<uint16_t>(std::min<std::size_t>(size, UHID_DATA_MAX));
        std::memcpy(event.u.input2.data, packet + skip, event.u.input2.size);
        return WriteEvent(uhidFd, event);
    }

    void Relay()
    {
        for (;;) {
            pollfd fds[3] = {{uhidFd, POLLIN, 0}, {socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[2].revents != 0)
                return;
            if (fds[0].revents != 0 && !FromKernel())
                break;
            if (fds[1].revents & POLLIN) {
                if (!FromConverter())
                    break;
            } else if (fds[1].revents & (POLLHUP | POLLERR)) {
                break;
            }
        }
        // The converter went away: so does the device, at once.
        Destroy();
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(goneFd, &one, sizeof one);
    }

    void Destroy()
    {
        if (uhidFd < 0)
            return;
        uhid_event event{};
        event.type = UHID_DESTROY;
        WriteEvent(uhidFd, event);
        ::close(uhidFd);
        uhidFd = -1;
    }
};

UhidConverter::UhidConverter(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::unique_ptr<UhidConverter> UhidConverter::Plug(int socketFd, const std::string& phys, std::string* error)
{
    auto impl = std::make_unique<Impl>();
    impl->socketFd = socketFd;
    impl->phys = phys;

    std::string packet;
    if (!hid::ReceiveInfoPacket(socketFd, &packet, error))
        return nullptr;
    const std::optional<hid::InfoFields> fields = hid::ParseInfoFields(packet, error);
    if (!fields)
        return nullptr;
    if (fields->reportDescriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
        *error = "the report descriptor is larger than uhid takes";
        return nullptr;
    }
    // A descriptor the parser refuses still goes to the kernel: what it makes of it is the test.
    if (const auto lengths = hid::ParseReportDescriptor(fields->reportDescriptor))
        impl->numbered = lengths->numbered;
    impl->serial = fields->serial.value_or("");

    impl->uhidFd = ::open(kUhidNode, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl->goneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->uhidFd < 0 || impl->stopFd < 0 || impl->goneFd < 0) {
        *error = std::string("cannot open ") + kUhidNode + ": " + ErrnoText();
        return nullptr;
    }

    auto event = std::make_unique<uhid_event>();  // 4 KiB and more: not on the stack
    event->type = UHID_CREATE2;
    uhid_create2_req& create = event->u.create2;
    CopyText(create.name, kName);
    CopyText(create.phys, phys);
    CopyText(create.uniq, impl->serial);
    create.rd_size = static_cast<uint16_t>(fields->reportDescriptor.size());
    std::copy(fields->reportDescriptor.begin(), fields->reportDescriptor.end(), create.rd_data);
    create.bus = BUS_USB;
    create.vendor = fields->vendorId;
    create.product = fields->productId;
    create.version = kVersion;
    if (!WriteEvent(impl->uhidFd, *event)) {
        *error = std::string("uhid refused the device: ") + ErrnoText();
        return nullptr;
    }
    Impl* raw = impl.get();
    impl->relay = std::thread([raw] { raw->Relay(); });
    return std::unique_ptr<UhidConverter>(new UhidConverter(std::move(impl)));
}

UhidConverter::~UhidConverter()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(m_impl->stopFd, &one, sizeof one);
    m_impl->relay.join();
    m_impl->Destroy();
}

std::string UhidConverter::WaitForNode(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string node = NodeWithPhys(m_impl->phys);
        if (!node.empty() || std::chrono::steady_clock::now() >= deadline)
            return node;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int UhidConverter::GoneFd() const
{
    return m_impl->goneFd;
}

const std::string& UhidConverter::Serial() const
{
    return m_impl->serial;
}

int ConnectVirtualConverter(const std::string& path, std::string* error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        *error = "socket path is empty or too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "cannot connect to " + path + ": " + ErrnoText();
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace tarvo::kernel
