// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmos/labels.h"

#include "nmos/node.h"
#include "base/unique_fd.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::nmos {

namespace {
// Keeps one JSON file of labels per converter serial, with a format mark and the serial inside for
// Load to check. Load and Save meet at PathOf, which turns the key into the file's name. Two sets
// of keys remember which complaint was already logged; a successful Load or Save clears its own
// entry, so a later failure is logged afresh. With an empty directory Load gives null and Save
// reports success without touching the disk.
constexpr char kFormat[] = "tarvo-nmos labels";

std::string SystemText(int error)
{
    return std::strerror(error);
}

}  // namespace

LabelStore::LabelStore(std::string dir, Log log) : m_dir(std::move(dir)), m_log(std::move(log))
{
    // One slash stays, so that the root directory does not shrink to an empty string, which would
    // mean that nothing is kept.
    while (m_dir.size() > 1 && m_dir.back() == '/')
        m_dir.pop_back();
}

std::string LabelStore::PathOf(const std::string& key) const
{
    // A serial comes from the device: it never names a path of its own ("..", "/").
    std::string name;
    // Bytes are taken as unsigned, since a negative char would break isalnum and the hex index.
    // "A/1" gives "A%2F1", and as '%' is itself escaped, two keys cannot share an escaped name.
    for (const unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    // Escaping triples a byte, so 43 slashes already make 129 characters and take the hashed name
    // instead; an empty key takes it too.
    if (name.empty() || name.size() > 128)
        name = "id-" + NameUuid("labels:" + key);
    return m_dir + "/labels-" + name + ".json";
}

Json LabelStore::Load(const std::string& key)
{
    if (m_dir.empty())
        return nullptr;
    const std::string path = PathOf(key);
    const auto refuse = [&](const std::string& why) {
        if (m_refused.insert(key).second)
            m_log("the labels kept in " + path + " are ignored: " + why + "; they are written anew when next set");
        return Json(nullptr);
    };
    // A link at this name fails to open and is refused; a FIFO opens at once instead of waiting
    // for a writer, and fstat then turns it away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? Json(nullptr) : refuse(SystemText(errno));
    struct stat st{};
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxFile;
    if (ok) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
            // The size from fstat is only a first look: a file that grows while it is read is
            // stopped here.
            if (text.size() > kMaxFile) {
                ok = false;
                break;
            }
        }
    }
    close(fd);
    if (!ok)
        return refuse("not a regular file of at most " + std::to_string(kMaxFile / 1024) + " KiB");
    const Json data = Json::parse(text, nullptr, false);
    if (data.is_discarded())
        return refuse("it is not JSON (damaged)");
    if (!data.is_object() || data.value("format", "") != kFormat || !data.contains("labels") ||
        !data["labels"].is_object())
        return refuse("it is not a file of kept labels");
    if (data.value("serial", "") != key)
        return refuse("it is another converter's");
    m_refused.erase(key);
    return data["labels"];
}

bool LabelStore::Save(const std::string& key, const Json& labels)
{
    if (m_dir.empty())
        return true;
    const std::string path = PathOf(key);
    const std::string temporary = path + ".new";
    const std::string text = Json{{"format", kFormat}, {"serial", key}, {"labels", labels}}.dump(2) + "\n";
    std::string failed;
    unlink(temporary.c_str());  // one left by a crash; O_EXCL then refuses a link put there
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        failed = SystemText(errno);
    } else {
        // The data must reach the disk before the rename, or a power cut could leave the final
        // name on an incomplete file.
        if (!tarvo::base::WriteAll(fd, text) || fsync(fd) != 0)
            failed = SystemText(errno ? errno : EIO);
        if (close(fd) != 0 && failed.empty())
            failed = SystemText(errno);
        if (failed.empty() && rename(temporary.c_str(), path.c_str()) != 0)
            failed = SystemText(errno);
        if (!failed.empty())
            unlink(temporary.c_str());
    }
    if (failed.empty()) {
        // The rename itself outlasts a power cut only once the directory is synced.
        const int dir = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        m_unwritable.erase(key);
        return true;
    }
    if (m_unwritable.insert(key).second)
        m_log("cannot keep the labels of " + key + " in " + path + ": " + failed +
              "; they last until the node stops");
    return false;
}

}  // namespace tarvo::nmos
