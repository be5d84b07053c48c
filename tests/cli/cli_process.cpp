// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/cli/cli_process.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarvo::clitest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(10);

std::vector<std::string> Environment(const std::string& devices)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TARVO_VIRTUAL_DEVICES=", 22) != 0)
            env.emplace_back(*e);
    }
    env.push_back("TARVO_VIRTUAL_DEVICES=" + devices);
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Spawns tarvonctl with the signals a shell would give it.
pid_t Spawn(const std::vector<std::string>& args, const std::string& devices, posix_spawn_file_actions_t* actions)
{
    // TARVONCTL_UNDER_TEST runs the suite against another build (an older one, to see a test fail).
    const char* other = std::getenv("TARVONCTL_UNDER_TEST");
    std::vector<std::string> argv{other && *other ? other : TARVONCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Environment(devices);
    auto argvp = Pointers(argv), envp = Pointers(env);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argvp[0], actions, &attr, argvp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start tarvonctl: ") + std::strerror(rc));
    return pid;
}

int Decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Result RunTool(const std::vector<std::string>& args, const std::string& devices, std::chrono::milliseconds limit)
{
    return RunTool(args, devices, Io{}, limit);
}

Result RunTool(const std::vector<std::string>& args, const std::string& devices, const Io& io,
               std::chrono::milliseconds limit)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!io.stdinFile.empty())
        posix_spawn_file_actions_addopen(&actions, 0, io.stdinFile.c_str(), O_RDONLY, 0);
    if (io.stdoutFile.empty())
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, io.stdoutFile.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const pid_t pid = Spawn(args, devices, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);

    Result r;
    const auto deadline = Clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0)
            close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = killed ? -1 : Decode(status);
    return r;
}

Child::Child(const std::vector<std::string>& args, const std::string& devices, const std::string& outFile,
             Stdout out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (out == Stdout::ClosedPipe) {
        // A pipe whose reader has gone, as in `tarvonctl ... | true`; stderr still to the file.
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        close(pipeFds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    m_pid = Spawn(args, devices, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
}

Child::~Child()
{
    if (!m_ended && m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status;
        waitpid(m_pid, &status, 0);
    }
}

void Child::Signal(int sig) const
{
    if (!m_ended)
        kill(m_pid, sig);
}

int Child::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_ended = true;
            return Decode(status);
        }
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(kPollStep);
    }
}

Simulator::Simulator(const TempDir& dir, const std::string& name, const std::vector<std::string>& options)
    : m_socket(dir.File(name + ".sock")), m_outFile(dir.File(name + ".out"))
{
    std::vector<std::string> args{"simulate", "--socket", m_socket};
    args.insert(args.end(), options.begin(), options.end());
    m_child = std::make_unique<Child>(args, "", m_outFile);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    struct stat st {};
    while (!(stat(m_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) || !WaitFor("Serving", 1, kPollStep)) {
        if (m_child->Wait(std::chrono::milliseconds(0)) != -1)
            throw std::runtime_error("the simulator ended: " + Output());
        if (Clock::now() >= deadline)
            throw std::runtime_error("the simulator's socket did not appear: " + Output());
        std::this_thread::sleep_for(kPollStep);
    }
}

Simulator::~Simulator()
{
    Stop();
}

int Simulator::Stop()
{
    if (!m_child)
        return -1;
    m_child->Signal(SIGTERM);
    int code = m_child->Wait(std::chrono::seconds(10));
    m_child.reset();  // SIGKILL if it did not end
    return code;
}

std::string Simulator::Output() const
{
    return ReadFile(m_outFile);
}

int Simulator::Count(const std::string& text) const
{
    return CountOf(Output(), text);
}

bool Simulator::WaitFor(const std::string& text, int times, std::chrono::milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (Count(text) >= times)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int CountOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

}  // namespace tarvo::clitest
