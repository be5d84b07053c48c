// SPDX-License-Identifier: GPL-3.0-or-later
// Running tarvonctl as a child process: its output, its exit code, and virtual
// converter processes (`tarvonctl simulate`) for it to talk to.
#pragma once

#include "tests/support/temp_dir.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvo::clitest {

using testing::TempDir;

struct Result {
    int code = -1;         // the exit code; 128 + signal when killed by one
    std::string out, err;  // everything written to stdout and stderr
};

// Runs tarvonctl with `args` and the environment variable TARVO_VIRTUAL_DEVICES
// set to `devices`; kills it when it has not ended after `limit`.
Result RunTool(const std::vector<std::string>& args, const std::string& devices,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Where standard input comes from and standard output goes, when not the pipes
// RunTool reads (Result::out then stays empty).
struct Io {
    std::string stdinFile;   // empty: none (the test's own)
    std::string stdoutFile;  // empty: captured
};
Result RunTool(const std::vector<std::string>& args, const std::string& devices, const Io& io,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// A running tarvonctl with stdout and stderr going to files; for commands that
// the test interrupts.
class Child {
public:
    enum class Stdout { File, ClosedPipe };
    // stdout and stderr to `outFile`; with ClosedPipe stdout is a pipe nobody reads.
    Child(const std::vector<std::string>& args, const std::string& devices, const std::string& outFile,
          Stdout out = Stdout::File);
    ~Child();  // kills it if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void Signal(int sig) const;
    // The exit code (128 + signal when killed by one); -1 when it has not ended within `limit`.
    int Wait(std::chrono::milliseconds limit);
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
};

// `tarvonctl simulate --socket <dir>/<name>.sock <options>` as a child process,
// ready once its socket is there; stopped (SIGTERM, then SIGKILL) at the end.
class Simulator {
public:
    Simulator(const TempDir& dir, const std::string& name, const std::vector<std::string>& options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const std::string& socket() const { return m_socket; }
    // Everything it has printed so far.
    std::string Output() const;
    // Waits until its output holds `text` `times` times; false after `limit`.
    bool WaitFor(const std::string& text, int times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    int Count(const std::string& text) const;
    // SIGTERM and wait: the socket goes away, as when a converter is unplugged. The exit code.
    int Stop();

private:
    std::string m_socket, m_outFile;
    std::unique_ptr<Child> m_child;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
int CountOf(const std::string& text, const std::string& part);

}  // namespace tarvo::clitest
