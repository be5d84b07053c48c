// SPDX-License-Identifier: GPL-3.0-or-later
#include "ember/numbers_file.h"

#include "base/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::ember {

namespace {

using tarvo::base::UniqueFd;

// Reads the table of converter numbers from the state folder and writes it back. Loading opens the
// file once, checks and reads it through that one descriptor, and hands the text to
// Numbers::Parse; its result also says whether a later save may replace the file. Saving builds a
// second file beside the first and renames it into place. Both report system errors through errno,
// so it has to be read before another call changes it.
std::string Errno()
{
    return std::strerror(errno);
}

}  // namespace

LoadedNumbers LoadNumbers(const std::string& folder)
{
    LoadedNumbers out;
    const std::string path = folder + "/" + kNumbersFile;
    const auto refuse = [&](const std::string& why) {
        // The numbers are still empty here, as they are filled in only after the last check, so a
        // refusal never passes on half a table.
        out.keep = false;
        out.note = "refused " + path + ": " + why +
                   "; converter numbers last for this run only, and the file is left as it is "
                   "(move it away to start a new table)";
        return out;
    };
    struct stat dir{};
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        out.note = "cannot keep converter numbers in " + folder + ": " +
                   (S_ISDIR(dir.st_mode) || dir.st_mode == 0 ? Errno() : std::string("not a folder")) +
                   "; they last for this run only";
        return out;
    }
    // Not followed through a link: the table is this program's own file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        // A missing file is the normal first start, so saving is allowed, unlike after the
        // refusals below.
        if (errno == ENOENT) {
            out.keep = true;
            out.note = "no converter numbers kept yet; starting " + path;
            return out;
        }
        return refuse(errno == ELOOP ? "it is a symbolic link" : Errno());
    }
    struct stat st{};
    // Asked of the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced meanwhile.
    if (::fstat(fd.Get(), &st) != 0)
        return refuse(Errno());
    if (!S_ISREG(st.st_mode))
        return refuse("not a regular file");
    if (st.st_uid != ::geteuid())
        return refuse("owned by user " + std::to_string(st.st_uid) + ", not by this program's user " +
                      std::to_string(::geteuid()));
    // Mode 0640 passes, as the group may only read; 0660 is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse("others may write it");
    if (static_cast<std::size_t>(st.st_size) > Numbers::kMaxText)
        return refuse("longer than " + std::to_string(Numbers::kMaxText) + " bytes");
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(Errno());
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, because the file may have grown since fstat gave its size.
        if (text.size() > Numbers::kMaxText)
            return refuse("longer than " + std::to_string(Numbers::kMaxText) + " bytes");
    }
    std::string why;
    auto numbers = Numbers::Parse(text, &why);
    if (!numbers)
        return refuse(why);
    out.numbers = std::move(*numbers);
    out.keep = true;
    out.note = "converter numbers from " + path;
    return out;
}

bool SaveNumbers(const std::string& folder, const Numbers& numbers, std::string* error)
{
    const std::string path = folder + "/" + kNumbersFile;
    const std::string temporary = path + ".new";
    const auto fail = [&](const std::string& what) {
        *error = "cannot write " + path + ": " + what + ": " + Errno();
        ::unlink(temporary.c_str());
        return false;
    };
    // A temporary file left by a crash is replaced, never followed.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return fail("removing " + temporary);
    // O_EXCL fails if the name exists again after the unlink. Mode 0600 meets the check for other
    // writers in LoadNumbers.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid())
        return fail("creating " + temporary);
    if (!tarvo::base::WriteAll(fd.Get(), numbers.Text()))
        return fail("writing " + temporary);
    // The contents must be on the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd.Get()) != 0)
        return fail("syncing " + temporary);
    // Closed by hand to see its error; Release keeps the destructor from closing the descriptor
    // again.
    if (::close(fd.Release()) != 0)
        return fail("closing " + temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("renaming " + temporary);
    // The rename itself reaches the disk with the folder.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed sync here is not reported, since the new table is already in place under its final
    // name.
    if (dir.Valid())
        ::fsync(dir.Get());
    return true;
}

}  // namespace tarvo::ember
