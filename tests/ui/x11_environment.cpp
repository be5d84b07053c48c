// SPDX-License-Identifier: GPL-3.0-or-later
// One QApplication on a real X server for a whole test run: a private Xvfb,
// started here, so that what the window system shows can be read back from it.
#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class X11Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t parent = getpid();
        m_server = fork();
        ASSERT_GE(m_server, 0);
        if (m_server == 0) {
            close(ready[0]);
            // The server must not outlive a test process that dies, nor hold
            // its output open: ctest waits for every writer of the pipe it reads.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            // Xvfb writes the display number it took to this descriptor once it serves.
            const std::string fd = std::to_string(ready[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        // The number, then a newline; the pipe stays open until the server goes,
        // since a server that cannot finish writing it gives up.
        m_ready = ready[0];
        std::string number;
        char c = 0;
        while (number.size() < 16 && read(m_ready, &c, 1) == 1 && c != '\n')
            number += c;
        ASSERT_FALSE(number.empty()) << "Xvfb did not start (Debian: xvfb)";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "tarvo_x11_test";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override
    {
        m_app.reset();
        if (m_server > 0) {
            kill(m_server, SIGTERM);
            waitpid(m_server, nullptr, 0);
        }
        if (m_ready >= 0)
            close(m_ready);
    }

private:
    pid_t m_server = -1;
    int m_ready = -1;
    std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] ::testing::Environment* const g_x11 = ::testing::AddGlobalTestEnvironment(new X11Environment);

}  // namespace
