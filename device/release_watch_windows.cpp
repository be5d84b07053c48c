// SPDX-License-Identifier: GPL-3.0-or-later
// Windows tells no other program's close of a HID device: polling alone serves.
#include "device/release_watch.h"

namespace tarvo::device {

struct ReleaseWatch::Impl {};

ReleaseWatch::ReleaseWatch(Released, Log) : m_impl(std::make_unique<Impl>()) {}
ReleaseWatch::~ReleaseWatch() = default;
void ReleaseWatch::Start() {}
void ReleaseWatch::Stop() {}
void ReleaseWatch::Watch(const std::vector<std::string>&) {}
void ReleaseWatch::Own(const std::string&, OwnUse) {}
bool ReleaseWatch::Watching(const std::string&) const
{
    return false;
}
std::size_t ReleaseWatch::Watches() const
{
    return 0;
}

}  // namespace tarvo::device
