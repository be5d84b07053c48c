// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/demo_converter.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarvo::app {

namespace {

tarvo::sim::Identity DemoIdentity()
{
    tarvo::sim::Identity identity;
    identity.serial = "DEMO0001";
    return identity;
}

// mkdtemp makes the directory owner-only (0700), so nobody else can reach the socket.
std::string MakePrivateDirectory(const std::string& parent)
{
    std::string pattern = parent + "/tarvonctrl-demo-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return {};
    return buffer.data();
}

}  // namespace

DemoConverter::DemoConverter() : m_converter(DemoIdentity())
{
}

DemoConverter::~DemoConverter()
{
    m_converter.Stop();
    if (!m_path.empty())
        unlink(m_path.c_str());
    if (!m_directory.empty())
        rmdir(m_directory.c_str());
}

bool DemoConverter::Start(std::string* error)
{
    constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
    const char* tmp = std::getenv("TMPDIR");
    std::vector<std::string> parents;
    if (tmp && *tmp)
        parents.emplace_back(tmp);
    parents.emplace_back("/tmp");
    for (const std::string& parent : parents) {
        // A socket path must fit sockaddr_un; a long TMPDIR falls back to /tmp.
        if (parent.size() + std::strlen("/tarvonctrl-demo-XXXXXX/converter.sock") > kMaxSocketPath)
            continue;
        m_directory = MakePrivateDirectory(parent);
        if (!m_directory.empty())
            break;
    }
    if (m_directory.empty()) {
        if (error)
            *error = std::string("cannot make a private directory for the demo converter: ") + std::strerror(errno);
        return false;
    }
    m_path = m_directory + "/converter.sock";
    if (!m_converter.Listen(m_path, error))
        return false;
    setenv("TARVO_VIRTUAL_DEVICES", m_path.c_str(), 1);
    return true;
}

}  // namespace tarvo::app
