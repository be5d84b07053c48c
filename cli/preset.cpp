#include "cli/preset.h"

#include "cli/errors.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvo::cli {

using tarvo::settings::kSettings;

namespace {

std::string Why()
{
    return std::strerror(errno);
}

// Closes on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string ReadBounded(const std::string& path)
{
    // O_NONBLOCK so that a FIFO cannot hold the open; only regular files are read.
    Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0)
        throw Error(kExitUsage, "cannot open preset " + Quote(path) + ": " + Why());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        throw Error(kExitUsage, "cannot read preset " + Quote(path) + ": " + Why());
    if (!S_ISREG(st.st_mode))
        throw Error(kExitUsage, "preset " + Quote(path) + " is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxPresetBytes)
        throw Error(kExitUsage, "preset " + Quote(path) + " is larger than " + std::to_string(kMaxPresetBytes) +
                                    " bytes");
    std::string text;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(kExitUsage, "cannot read preset " + Quote(path) + ": " + Why());
        if (n == 0)
            break;
        text.append(buf.data(), static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (text.size() > kMaxPresetBytes)
            throw Error(kExitUsage, "preset " + Quote(path) + " is larger than " +
                                        std::to_string(kMaxPresetBytes) + " bytes");
    }
    return text;
}

}  // namespace

Changes ReadPreset(const std::string& path)
{
    const std::string text = ReadBounded(path);
    nlohmann::json doc;
    try {
        // A preset is one flat object; deeper nesting is refused while parsing.
        doc = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > 1)
                throw Error(kExitUsage, "nested value");
            return true;
        });
    } catch (const nlohmann::json::exception& e) {
        throw Error(kExitUsage, "preset " + Quote(path) + " is not valid JSON: " + e.what());
    } catch (const Error&) {
        throw Error(kExitUsage, "preset " + Quote(path) + " must map setting names to entry texts (strings)");
    }
    if (!doc.is_object())
        throw Error(kExitUsage, "preset " + Quote(path) + " must be a JSON object of setting names to entry texts");

    Changes changes;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string())
            throw Error(kExitUsage, "preset " + Quote(path) + ": the value of " + Quote(key) + " is not a string");
        std::size_t setting;
        int row;
        try {
            setting = FindSetting(key, Match::Exact);
            row = FindEntry(kSettings[setting], value.get<std::string>(), Match::Exact);
        } catch (const Error& e) {
            throw Error(kExitUsage, "preset " + Quote(path) + ": " + e.what());
        }
        for (const auto& [seen, unused] : changes) {
            if (seen == setting)
                throw Error(kExitUsage, "preset " + Quote(path) + " names " + Utf8(kSettings[setting].label) +
                                            " more than once");
        }
        changes.emplace_back(setting, row);
    }
    return changes;
}

std::string PresetText(uint32_t word, std::vector<std::string>* skipped)
{
    // ordered_json keeps list order, which is the order people read the page in.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    const tarvo::settings::Indices rows = tarvo::settings::Decode(word);
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        if (!tarvo::settings::HasEntry(kSettings[i], word)) {
            if (skipped)
                skipped->push_back(Utf8(kSettings[i].label));
            continue;
        }
        doc[Utf8(kSettings[i].label)] = Utf8(kSettings[i].items[rows[i]].text);
    }
    return doc.dump(2) + "\n";
}

void WriteFileAtomically(const std::string& path, const std::string& text)
{
    std::vector<char> dirBuf(path.begin(), path.end());
    dirBuf.push_back('\0');
    const std::string dir = ::dirname(dirBuf.data());
    std::vector<char> baseBuf(path.begin(), path.end());
    baseBuf.push_back('\0');
    const std::string base = ::basename(baseBuf.data());

    std::string tmp = dir + "/." + base + ".XXXXXX";
    std::vector<char> tmpBuf(tmp.begin(), tmp.end());
    tmpBuf.push_back('\0');
    Fd f(::mkostemp(tmpBuf.data(), O_CLOEXEC));
    if (f.fd < 0)
        throw Error(kExitFailed, "cannot write " + Quote(path) + ": " + Why());
    tmp = tmpBuf.data();

    auto fail = [&](const char* what) {
        const std::string why = Why();
        ::unlink(tmp.c_str());
        throw Error(kExitFailed, std::string("cannot ") + what + " " + Quote(path) + ": " + why);
    };

    // mkstemp makes the file owner-only; a preset gets the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(f.fd, 0666 & ~mask) != 0)
        fail("write");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0)
        fail("write");
    if (::close(f.fd) != 0) {
        f.fd = -1;
        fail("write");
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        fail("replace");
    // The rename itself reaches the disk only with the folder.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0)
        ::fsync(d.fd);
}

}  // namespace tarvo::cli
