// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tarvo::cli {

namespace {

std::mutex g_lock;
std::string g_error;  // the first failure

// Longer lines are cut: a hostile preset or argument must not flood a log.
constexpr std::size_t kMaxLineBytes = 1024;

}  // namespace

void Out(std::string_view text)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_error.empty())
        return;
    errno = 0;
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!ok) {
        const int why = errno != 0 ? errno : EIO;
        g_error = std::strerror(why);
        std::clearerr(stdout);
    }
}

std::string OutputError()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_error;
}

std::string JsonText(const Json& doc, int indent)
{
    return doc.dump(indent, ' ', true, Json::error_handler_t::replace);
}

std::string BoundedLine(std::string line)
{
    if (line.size() <= kMaxLineBytes)
        return line;
    std::size_t cut = kMaxLineBytes;
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    line.resize(cut);
    return line + "... (" + std::to_string(line.size()) + " bytes shown)";
}

void ErrLine(std::string_view line)
{
    std::string text(line);
    text += '\n';
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tarvo::cli
