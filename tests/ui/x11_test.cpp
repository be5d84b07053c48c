// SPDX-License-Identifier: GPL-3.0-or-later
// What the user sees through the X window system: titles as the X server holds them.
#include "tests/ui/dialog_rig.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace tarvo::testing {
namespace {

// A text property of an X window as the server holds it, of any type; nullopt
// when it is not set.
std::optional<std::string> XProperty(QWidget& window, const char* name)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return std::nullopt;
    xcb_connection_t* c = x11->connection();
    auto atom = [c](const char* atomName) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(atomName)), atomName), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    };
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window.winId()), atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<std::string> value;
    if (reply->type != XCB_ATOM_NONE)
        value = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return value;
}

TEST(X11Titles, MainDialogIsTitledTarvoN)
{
    DialogRig rig({});
    QApplication::processEvents();
    EXPECT_EQ(XProperty(rig.Dialog(), "_NET_WM_NAME"), std::optional<std::string>("Tarvo N"));
    EXPECT_EQ(XProperty(rig.Dialog(), "WM_NAME"), std::optional<std::string>("Tarvo N"));
}

TEST(X11Titles, ApplyMessageBoxShowsNoCaptionText)
{
    DialogRig rig({ConverterSetup{}});
    rig.Page().SetMessageBox(nullptr);  // the real message box
    std::optional<std::string> netWmName, wmName;
    QString text;
    bool seen = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll.stop();
        seen = true;
        text = box->text();
        netWmName = XProperty(*box, "_NET_WM_NAME");
        wmName = XProperty(*box, "WM_NAME");
        box->button(QMessageBox::Ok)->click();
    });
    QTimer::singleShot(10000, &poll, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->reject();
    });
    poll.start();
    rig.Button(1015)->click();

    ASSERT_TRUE(seen);
    EXPECT_EQ(text, "Succeeded to write settings.");
    // Qt alone writes the application's name ("tarvo_x11_test") when a title is empty.
    EXPECT_EQ(netWmName.value_or("<not set>"), "");
    EXPECT_EQ(wmName.value_or("<not set>"), "");
}

}  // namespace
}  // namespace tarvo::testing
