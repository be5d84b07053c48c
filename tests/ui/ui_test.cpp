// SPDX-License-Identifier: GPL-3.0-or-later
// The settings page and the main dialog as the user sees them, against
// virtual converters on real sockets.
#include "tarvo/release.h"
#include "tests/ui/dialog_rig.h"

#include "device/protocol.h"
#include "settings/settings.h"
#include "tests/cli/cli_process.h"
#include "ui/qt/dialog_template.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <ostream>
#include <string>
#include <vector>

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;

// What the lists show for the word 0x050499A9 (and for 0x05049DA9: bit 10 has no setting).
const QStringList kEntries050499A9 = {"7.5IRE", "OFF", "Last frame", "[SD] Letter box / [HD] Pillar box",
                                      "ON", "OFF (Input Sync)", "18dB", "+4dBu", "Digital Audio", "HDMI",
                                      "1080/59i"};
// What the lists show for the word 0.
const QStringList kEntriesOfZero = {"0IRE", "OFF", "Black", "Full screen", "OFF", "OFF (Input Sync)",
                                    "20dB", "0dBu", "HDMI Embedded Audio", "Component (SMPTE)",
                                    "1080/60p Level A"};

ConverterSetup WithState(const std::function<void(sim::State&)>& change)
{
    ConverterSetup setup;
    change(setup.state);
    return setup;
}

Fault NoAnswerTo(uint8_t command)
{
    Fault fault;
    fault.kind = FaultKind::NoAnswer;
    fault.command = command;
    fault.count = 1;
    return fault;
}

void ExpectNoDeviceState(DialogRig& rig)
{
    EXPECT_EQ(rig.Label(1062)->text(), "Firmware Version: 0.0.0");
    EXPECT_FALSE(rig.Label(1062)->isEnabled());
    EXPECT_EQ(rig.EnabledPairControls(), 0);
    for (int id : kListIds)
        EXPECT_EQ(rig.Combo(id)->currentIndex(), 0) << id;
}

// ---- Device selection ----

TEST(DeviceSelector, NoConverterShowsNoDeviceAndReadApplyDoNothing)
{
    DialogRig rig({});
    EXPECT_EQ(rig.Items(1064), QStringList{"No Device"});
    EXPECT_EQ(rig.Combo(1064)->currentIndex(), 0);
    EXPECT_FALSE(rig.Combo(1064)->isEnabled());
    ExpectNoDeviceState(rig);
    EXPECT_EQ(rig.Label(1087)->text(), "");
    EXPECT_TRUE(rig.Button(1012)->isEnabled());
    EXPECT_TRUE(rig.Button(1015)->isEnabled());

    rig.Button(1012)->click();
    rig.Button(1015)->click();
    EXPECT_TRUE(rig.messages.empty());
    ExpectNoDeviceState(rig);
    EXPECT_EQ(rig.Label(1087)->text(), "");
    EXPECT_TRUE(rig.Button(1015)->isEnabled());
}

TEST(DeviceSelector, OneConverterIsOpenedVersionsShownAndSettingsRead)
{
    DialogRig rig({ConverterSetup{}});
    EXPECT_EQ(rig.Items(1064), QStringList{"Tarvo N3 A"});
    EXPECT_EQ(rig.Combo(1064)->currentIndex(), 0);
    EXPECT_FALSE(rig.Combo(1064)->isEnabled());
    EXPECT_TRUE(rig.Converter(0).LedBlinking());
    EXPECT_EQ(rig.Label(1062)->text(), "Firmware Version: 1.2.3 (uCOM: 1.2.3)");
    EXPECT_EQ(rig.Selected(), kEntries050499A9);
    EXPECT_EQ(rig.EnabledPairControls(), 22);
    EXPECT_TRUE(rig.Button(1015)->isEnabled());
    EXPECT_EQ(rig.Label(1087)->text(), "");
}

TEST(DeviceSelector, ListsHoldTheirTablesInRowOrder)
{
    DialogRig rig({});
    for (std::size_t i = 0; i < kListIds.size(); ++i) {
        QStringList rows;
        for (const SettingItem& item : settings::kSettings[i].rows())
            rows << QString::fromWCharArray(item.text);
        EXPECT_EQ(rig.Items(kListIds[i]), rows) << kListIds[i];
        EXPECT_EQ(rig.Label(kLabelIds[i])->text(), QString::fromWCharArray(settings::kSettings[i].label));
    }
}

TEST(DeviceSelector, ThreeConvertersAreNumberedAndOnlyTheFirstIsOpen)
{
    DialogRig rig({{}, {}, {}});
    EXPECT_EQ(rig.Items(1064), (QStringList{"Tarvo N3 A (1)", "Tarvo N3 A (2)", "Tarvo N3 A (3)"}));
    EXPECT_EQ(rig.Combo(1064)->currentIndex(), 0);
    EXPECT_TRUE(rig.Combo(1064)->isEnabled());
    EXPECT_TRUE(rig.Converter(0).LedBlinking());
    EXPECT_FALSE(rig.Converter(1).LedBlinking());
    EXPECT_FALSE(rig.Converter(2).LedBlinking());
    // The others were listed but never sent a request.
    EXPECT_TRUE(rig.Converter(1).Frames().empty());
    EXPECT_TRUE(rig.Converter(2).Frames().empty());
}

TEST(DeviceSelector, ChoosingAnotherClosesTheFirstBeforeTheSecondOpens)
{
    DialogRig rig({{}, WithState([](sim::State& s) { s.ucomVersion = 2003004; }), {}});
    rig.Converter(0).ClearFrames();
    rig.Key(rig.Combo(1064), Qt::Key_Down);

    EXPECT_EQ(rig.Combo(1064)->currentIndex(), 1);
    EXPECT_FALSE(rig.Converter(0).LedBlinking());
    EXPECT_TRUE(rig.Converter(1).LedBlinking());
    EXPECT_EQ(LedWrites(rig.Converter(0)), std::vector<bool>{false});
    const auto closing = rig.Converter(0).Frames();
    const auto opening = rig.Converter(1).Frames();
    ASSERT_FALSE(closing.empty());
    ASSERT_FALSE(opening.empty());
    EXPECT_LE(closing.back().when, opening.front().when);
    EXPECT_EQ(rig.Label(1062)->text(), "Firmware Version: 1.2.3 (uCOM: 2.3.4)");
    EXPECT_EQ(rig.Page().GetCurrentDevice(), rig.Device(1));
}

TEST(DeviceSelector, EveryUserChangeRunsOneFullCloseAndOpen)
{
    DialogRig rig({{}, {}, {}});
    QComboBox* selector = rig.Combo(1064);
    rig.Key(selector, Qt::Key_Down);  // to 2
    rig.Key(selector, Qt::Key_Down);  // to 3
    rig.Key(selector, Qt::Key_Up);    // back to 2
    emit selector->activated(1);      // 2 chosen again from the list

    EXPECT_EQ(LedWrites(rig.Converter(0)), (std::vector<bool>{true, false}));
    EXPECT_EQ(LedWrites(rig.Converter(1)), (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(LedWrites(rig.Converter(2)), (std::vector<bool>{true, false}));
    EXPECT_TRUE(rig.Converter(1).LedBlinking());
}

TEST(DeviceSelector, SettingTheSelectionFromCodeOpensNothing)
{
    DialogRig rig({{}, {}});
    rig.Combo(1064)->setCurrentIndex(1);
    EXPECT_TRUE(rig.Converter(0).LedBlinking());
    EXPECT_TRUE(rig.Converter(1).Frames().empty());
}

// The converters answer from threads of this process. On a loaded machine such
// a thread can wait longer than a command's 300 ms time-out for a processor; the
// command then fails, as it should, and the LED or the firmware line shows it.
// A case whose subject is not a time-out runs its scenario again when a
// converter's log shows one (at most three runs), and checks the last run.
bool CommandTimedOut(DialogRig& rig)
{
    const int count = rig.Page().GetDeviceManager().GetCount();
    for (int i = 0; i < count; ++i)
        for (const std::wstring& line : rig.Device(i)->GetLog())
            if (line.find(L"(command timeout)") != std::wstring::npos)
                return true;
    return false;
}

TEST(DeviceSelector, ConverterThatFailsToOpenLeavesNoneOpenAndKeepsTheStatus)
{
    ConverterSetup shortReports;  // reports too short for the protocol: Open fails
    shortReports.identity.reportDescriptor = VendorDescriptor(8, 8);
    struct Seen {
        QString statusAtStart;
        std::shared_ptr<CDevice> current;
        bool firstBlinking = true, firstOpen = true, secondOpen = true;
        QString firmware, firmwareBack, status;
        int enabledPairs = -1;
        std::vector<int> listSelections;
        bool firmwareEnabled = true, firmwareEnabledBack = true, firstBlinkingBack = false;
    } seen;
    for (int run = 0; run < 3; ++run) {
        DialogRig rig({WithState([](sim::State& s) { s.usbCtrl = 0x03; }), shortReports});
        seen.statusAtStart = rig.Label(1087)->text();

        rig.Key(rig.Combo(1064), Qt::Key_Down);
        seen.current = rig.Page().GetCurrentDevice();
        seen.firstBlinking = rig.Converter(0).LedBlinking();
        seen.firstOpen = rig.Device(0)->IsOpen();
        seen.secondOpen = rig.Device(1)->IsOpen();
        seen.firmware = rig.Label(1062)->text();
        seen.firmwareEnabled = rig.Label(1062)->isEnabled();
        seen.enabledPairs = rig.EnabledPairControls();
        seen.listSelections.clear();
        for (int id : kListIds)
            seen.listSelections.push_back(rig.Combo(id)->currentIndex());
        seen.status = rig.Label(1087)->text();

        // Back to the good one: opened and read; the firmware line shows its
        // versions but stays disabled, as the failed selection left it.
        rig.Key(rig.Combo(1064), Qt::Key_Up);
        seen.firstBlinkingBack = rig.Converter(0).LedBlinking();
        seen.firmwareBack = rig.Label(1062)->text();
        seen.firmwareEnabledBack = rig.Label(1062)->isEnabled();
        if (!CommandTimedOut(rig))
            break;
    }

    EXPECT_EQ(seen.statusAtStart, kUsbCtrlDisabled);
    EXPECT_EQ(seen.current, nullptr);
    EXPECT_FALSE(seen.firstBlinking);
    EXPECT_FALSE(seen.firstOpen);
    EXPECT_FALSE(seen.secondOpen);
    EXPECT_EQ(seen.firmware, "Firmware Version: 0.0.0");
    EXPECT_FALSE(seen.firmwareEnabled);
    EXPECT_EQ(seen.enabledPairs, 0);
    EXPECT_EQ(seen.listSelections, std::vector<int>(kListIds.size(), 0));
    EXPECT_EQ(seen.status, kUsbCtrlDisabled);
    EXPECT_TRUE(seen.firstBlinkingBack);
    EXPECT_EQ(seen.firmwareBack, "Firmware Version: 1.2.3 (uCOM: 1.2.3)");
    EXPECT_FALSE(seen.firmwareEnabledBack);
}

TEST(DeviceSelector, SingleConverterThatFailsToOpen)
{
    ConverterSetup shortReports;
    shortReports.identity.reportDescriptor = VendorDescriptor(8, 8);
    ::testing::internal::CaptureStderr();
    DialogRig rig({shortReports});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The page says nothing of why; the terminal that started it hears.
    EXPECT_EQ(err, "TarvoNCtrl: cannot open " + rig.Device(0)->GetInfo().path +
                       ": its reports are too short for the protocol: input 9, output 9 bytes\n");
    EXPECT_EQ(rig.Items(1064), QStringList{"Tarvo N3 A"});
    EXPECT_FALSE(rig.Combo(1064)->isEnabled());
    EXPECT_EQ(rig.Page().GetCurrentDevice(), nullptr);
    EXPECT_TRUE(rig.Converter(0).Frames().empty());
    ExpectNoDeviceState(rig);
    rig.Button(1015)->click();
    EXPECT_TRUE(rig.messages.empty());
}

// ---- Firmware line ----

struct FirmwareCase {
    const char* name;
    uint32_t firmware;  // I2C register 16
    uint32_t ucom;      // VER
    bool fail;          // neither query is answered
    const char* expected;
};

void PrintTo(const FirmwareCase& c, std::ostream* os)
{
    *os << c.name;
}

class FirmwareLine : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareLine, ShowsBothVersions)
{
    const FirmwareCase& c = GetParam();
    ConverterSetup setup;
    setup.state.firmwareVersion = c.firmware;
    setup.state.ucomVersion = c.ucom;
    if (c.fail)  // the first I2C read is the firmware query
        setup.faults = {NoAnswerTo(protocol::kCmdI2cRead), NoAnswerTo(protocol::kCmdVersion)};
    DialogRig rig({setup});
    EXPECT_EQ(rig.Label(1062)->text(), c.expected);
    EXPECT_TRUE(rig.Label(1062)->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, FirmwareLine,
    ::testing::Values(FirmwareCase{"Bytes", 0x0A0B0C0D, 1002003, false, "Firmware Version: 10.11.12 (uCOM: 1.2.3)"},
                      FirmwareCase{"SmallMicro", 0x0A0B0C0D, 12345, false, "Firmware Version: 10.11.12 (uCOM: 0.12.345)"},
                      FirmwareCase{"TopByte", 0xFF000000, 0, false, "Firmware Version: 255.0.0 (uCOM: 0.0.0)"},
                      FirmwareCase{"BothFail", 0x0A0B0C0D, 1002003, true, "Firmware Version: 0.0.0 (uCOM: 0.0.0)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- Read and Apply ----

class ReadApply : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ReadApply, ReadSelectsTheWordAndAnUnchangedApplyWritesItWithoutBit10)
{
    DialogRig rig({WithState([](sim::State& s) { s.settings = GetParam(); })});
    EXPECT_EQ(rig.Selected(), kEntries050499A9);
    EXPECT_EQ(rig.EnabledPairControls(), 22);
    EXPECT_TRUE(rig.Button(1015)->isEnabled());
    EXPECT_EQ(rig.Label(1087)->text(), "");

    rig.Converter(0).ClearFrames();
    rig.Button(1015)->click();
    EXPECT_EQ(rig.messages, std::vector<QString>{"Succeeded to write settings."});
    EXPECT_EQ(SettingsWrites(rig.Converter(0)), std::vector<uint32_t>{0x050499A9});
    EXPECT_EQ(rig.Converter(0).GetState().settings, 0x050499A9u);
    EXPECT_EQ(rig.Selected(), kEntries050499A9);
}

INSTANTIATE_TEST_SUITE_P(Words, ReadApply, ::testing::Values(0x050499A9u, 0x05049DA9u));

TEST(ReadApply, UserChoicesAreComposedIntoTheWord)
{
    DialogRig rig({ConverterSetup{}});
    rig.Key(rig.Combo(1065), Qt::Key_Down);  // Setup Level: "0IRE"
    rig.Key(rig.Combo(1083), Qt::Key_End);   // Video Output Format: "576/50i"
    rig.Button(1015)->click();
    EXPECT_EQ(rig.messages, std::vector<QString>{"Succeeded to write settings."});
    EXPECT_EQ(rig.Converter(0).GetState().settings, 0x09049968u);
}

TEST(ReadApply, ReadWithTheSwitchAwayFrom9ShowsTheWordButDisablesEverything)
{
    DialogRig rig({WithState([](sim::State& s) { s.usbCtrl = 0x03; })});
    EXPECT_EQ(rig.Selected(), kEntries050499A9);
    EXPECT_EQ(rig.EnabledPairControls(), 0);
    EXPECT_FALSE(rig.Button(1015)->isEnabled());
    EXPECT_EQ(rig.Label(1087)->text(), kUsbCtrlDisabled);
    EXPECT_TRUE(rig.messages.empty());

    // Turned to 9: the Read button brings everything back.
    rig.Converter(0).Update([](sim::State& s) { s.usbCtrl = 0x09; });
    rig.Button(1012)->click();
    EXPECT_EQ(rig.EnabledPairControls(), 22);
    EXPECT_TRUE(rig.Button(1015)->isEnabled());
    EXPECT_EQ(rig.Label(1087)->text(), "");
}

TEST(ReadApply, ApplyAfterTheSwitchWasTurnedAwaySendsOnlyTheQuery)
{
    DialogRig rig({ConverterSetup{}});
    rig.Converter(0).Update([](sim::State& s) { s.usbCtrl = 0x05; });
    rig.Converter(0).ClearFrames();
    rig.Button(1015)->click();

    EXPECT_EQ(rig.messages, std::vector<QString>{kUsbCtrlDisabled});
    const auto frames = rig.Converter(0).Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes[protocol::kOffCommand], protocol::kCmdI2cRead);
    EXPECT_EQ(frames[0].bytes[protocol::kOffI2cAddress], protocol::kUsbCtrlDevice);
    EXPECT_EQ(rig.EnabledPairControls(), 22);
    EXPECT_TRUE(rig.Button(1015)->isEnabled());
    EXPECT_EQ(rig.Label(1087)->text(), "");
}

TEST(ReadApply, WriteThatTimesOutFailsAndKeepsTheChoices)
{
    DialogRig rig({ConverterSetup{}});
    rig.Key(rig.Combo(1079), Qt::Key_Down);  // Audio Input Source: "Analog Audio"
    const QStringList chosen = rig.Selected();
    rig.Converter(0).InjectFault(NoAnswerTo(protocol::kCmdI2cWrite));
    rig.Button(1015)->click();

    EXPECT_EQ(rig.messages, std::vector<QString>{"Failed to write settings."});
    EXPECT_EQ(rig.Selected(), chosen);
    EXPECT_EQ(SettingsWrites(rig.Converter(0)), std::vector<uint32_t>{0x0504D9A9});
}

TEST(ReadApply, ReadAfterUnplugDisablesEverythingAndShowsTheDecodeOfZero)
{
    DialogRig rig({ConverterSetup{}});
    rig.Converter(0).Stop();
    rig.Button(1012)->click();

    EXPECT_EQ(rig.Selected(), kEntriesOfZero);
    EXPECT_EQ(rig.EnabledPairControls(), 0);
    EXPECT_FALSE(rig.Button(1015)->isEnabled());
    EXPECT_EQ(rig.Label(1087)->text(), kUsbCtrlDisabled);
    EXPECT_TRUE(rig.messages.empty());
}

TEST(ReadApply, RealMessageBoxHasAnEmptyCaptionNoIconAndOnlyOk)
{
    DialogRig rig({ConverterSetup{}});
    rig.Page().SetMessageBox(nullptr);  // back to the real message box
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::Critical;
    QMessageBox::StandardButtons buttons;
    bool modal = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll.stop();
        text = box->text();
        title = box->windowTitle();
        icon = box->icon();
        buttons = box->standardButtons();
        modal = box->isModal() && box->parentWidget() == &rig.Page();
        box->button(QMessageBox::Ok)->click();
    });
    // If no box shows up, the test must not wait for a person.
    QTimer::singleShot(10000, &poll, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget))
                box->reject();
    });
    poll.start();
    rig.Button(1015)->click();

    EXPECT_EQ(text, "Succeeded to write settings.");
    EXPECT_EQ(title, "");
    EXPECT_EQ(icon, QMessageBox::NoIcon);
    EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(modal);
}

// ---- Accessibility ----

// What a screen reader learns of each list: the label that labels it (the
// relation AT-SPI reads), its own name, and "Device" for the selector.
TEST(Accessibility, ListsAreLabelledByTheirLabels)
{
    DialogRig rig({ConverterSetup{}});
    for (std::size_t i = 0; i < kListIds.size(); ++i) {
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(rig.Combo(kListIds[i]));
        QAccessibleInterface* label = QAccessible::queryAccessibleInterface(rig.Label(kLabelIds[i]));
        ASSERT_NE(list, nullptr);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(list->role(), QAccessible::ComboBox);
        std::vector<std::string> labelledBy;
        for (const auto& [other, relation] : list->relations(QAccessible::Label))
            labelledBy.push_back(other->text(QAccessible::Name).toStdString());
        EXPECT_EQ(labelledBy, std::vector<std::string>{rig.Label(kLabelIds[i])->text().toStdString()}) << kListIds[i];
        EXPECT_EQ(rig.Combo(kListIds[i])->accessibleName(), rig.Label(kLabelIds[i])->text()) << kListIds[i];
    }
    EXPECT_EQ(rig.Combo(1064)->accessibleName(), "Device");
    QAccessibleInterface* selector = QAccessible::queryAccessibleInterface(rig.Combo(1064));
    ASSERT_NE(selector, nullptr);
    EXPECT_TRUE(selector->relations(QAccessible::Label).isEmpty());
}

// ---- Colours ----

bool HasRedPixel(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 80 && c.blue() < 80)
                return true;
        }
    return false;
}

TEST(Colours, OnlyTheStatusLineIsDrawnRed)
{
    DialogRig rig({WithState([](sim::State& s) { s.usbCtrl = 0x00; })});
    const QColor red(255, 0, 0);
    for (QLabel* label : rig.Dialog().findChildren<QLabel*>()) {
        const QColor colour = label->palette().color(label->foregroundRole());
        if (label->objectName() == "1087")
            EXPECT_EQ(colour, red);
        else
            EXPECT_NE(colour, red) << label->objectName().toStdString();
    }
    EXPECT_TRUE(HasRedPixel(rig.Label(1087)));
    EXPECT_FALSE(HasRedPixel(rig.Label(1062)));
    EXPECT_FALSE(HasRedPixel(rig.Label(1066)));
}

// ---- The main dialog ----

TEST(MainDialog, ExitClosesEveryConverterInListOrder)
{
    DialogRig rig({{}, {}, {}});
    // The two others opened by someone else: the page closes them all the same.
    ASSERT_GE(rig.Device(1)->Open(), 0);
    ASSERT_GE(rig.Device(2)->Open(), 0);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.Converter(i).LedBlinking()) << i;
        rig.Converter(i).ClearFrames();
    }
    rig.Button(2)->click();
    EXPECT_EQ(rig.Dialog().result(), QDialog::Rejected);
    EXPECT_FALSE(rig.Dialog().isVisible());
    rig.DestroyDialog();

    std::vector<std::chrono::steady_clock::time_point> stops;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(rig.Converter(i).LedBlinking()) << i;
        EXPECT_EQ(LedWrites(rig.Converter(i)), std::vector<bool>{false}) << i;
        const auto frames = rig.Converter(i).Frames();
        ASSERT_FALSE(frames.empty());
        stops.push_back(frames.back().when);
    }
    EXPECT_TRUE(std::is_sorted(stops.begin(), stops.end()));
}

TEST(MainDialog, CaptionWithoutCloseBox)
{
    DialogRig rig({});
    EXPECT_EQ(rig.Dialog().windowTitle(), "Tarvo N");
    const Qt::WindowFlags flags = rig.Dialog().windowFlags();
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(rig.Dialog().windowIcon().isNull());
    EXPECT_EQ(rig.Button(1012)->text(), "Read");
    EXPECT_EQ(rig.Button(1015)->text(), "Apply");
    EXPECT_EQ(rig.Button(2)->text(), "Exit");
}

TEST(MainDialog, EscapeCancelsAndEnterOutsideAButtonIsOk)
{
    {
        DialogRig rig({});
        rig.Key(&rig.Dialog(), Qt::Key_Escape);
        EXPECT_EQ(rig.Dialog().result(), QDialog::Rejected);
        EXPECT_FALSE(rig.Dialog().isVisible());
    }
    {
        DialogRig rig({ConverterSetup{}});
        rig.Combo(1065)->setFocus();
        rig.Key(rig.Combo(1065), Qt::Key_Return);
        EXPECT_EQ(rig.Dialog().result(), QDialog::Accepted);
        EXPECT_TRUE(rig.messages.empty());
    }
    {
        DialogRig rig({ConverterSetup{}});
        rig.Button(1015)->setFocus();
        rig.Key(rig.Button(1015), Qt::Key_Return);  // a focused button is pressed
        EXPECT_EQ(rig.messages, std::vector<QString>{"Succeeded to write settings."});
        EXPECT_TRUE(rig.Dialog().isVisible());
    }
}

TEST(MainDialog, PageFillsTheFrameAndFindsTheApplyButton)
{
    DialogRig rig({});
    QLabel* frame = rig.Label(1063);
    CDlgTabN3A& page = rig.Page();
    EXPECT_EQ(page.parentWidget(), frame);
    EXPECT_EQ(frame->parentWidget(), &rig.Dialog());
    EXPECT_EQ(page.geometry(), frame->contentsRect());
    EXPECT_TRUE(page.isVisible());
    EXPECT_TRUE(page.autoFillBackground());  // the frame's placeholder text does not show through
}

// Positions in dialog units, converted as Windows does from the window's own font.
TEST(MainDialog, ControlsStandWhereTheTemplatesPutThem)
{
    DialogRig rig({ConverterSetup{}});
    const QFontMetrics metrics(rig.Dialog().font());
    const int baseX = (metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    const int baseY = metrics.height();
    ASSERT_GT(baseX, 0);
    auto px = [&](int du, int base, int per) { return (du * base + per / 2) / per; };
    struct Place {
        int id, x, y, cx, cy;  // dialog units; cy < 0: natural height
    };
    const Place dialogControls[] = {
        {1012, 9, 365, 36, 14}, {1015, 52, 365, 36, 14}, {2, 216, 365, 36, 14}, {1063, 7, 7, 245, 354}};
    for (const Place& p : dialogControls) {
        QWidget* w = rig.Dialog().findChild<QWidget*>(QString::number(p.id), Qt::FindDirectChildrenOnly);
        ASSERT_NE(w, nullptr) << p.id;
        EXPECT_EQ(w->geometry(), QRect(px(p.x, baseX, 4), px(p.y, baseY, 8), px(p.cx, baseX, 4), px(p.cy, baseY, 8)))
            << p.id;
    }
    const Place pageControls[] = {{1062, 18, 36, 192, 8},  {1064, 7, 7, 126, -1},    {1066, 18, 60, 38, 8},
                                  {1065, 96, 60, 114, -1}, {1084, 18, 300, 68, 8},  {1083, 96, 300, 114, -1},
                                  {1087, 18, 324, 192, 24}};
    for (const Place& p : pageControls) {
        QWidget* w = rig.Page().findChild<QWidget*>(QString::number(p.id), Qt::FindDirectChildrenOnly);
        ASSERT_NE(w, nullptr) << p.id;
        const int height = p.cy < 0 ? w->sizeHint().height() : px(p.cy, baseY, 8);
        EXPECT_EQ(w->geometry(), QRect(px(p.x, baseX, 4), px(p.y, baseY, 8), px(p.cx, baseX, 4), height)) << p.id;
    }
    EXPECT_EQ(rig.Dialog().size(), QSize(px(259, baseX, 4), px(384, baseY, 8)));
}

TEST(MainDialog, TabOrderFollowsTheTemplates)
{
    DialogRig rig({ConverterSetup{}});
    QWidget* start = rig.Button(1012);
    QStringList order;
    QWidget* w = start;
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != start && order.size() < 100);
    EXPECT_EQ(order, (QStringList{"1012", "1015", "2", "1064", "1065", "1068", "1069", "1071", "1073", "1086",
                                  "1075", "1077", "1079", "1081", "1083"}));
    EXPECT_EQ(rig.Dialog().focusWidget(), start);
}

// ---- The program ----

TEST(Program, PrintsItsVersion)
{
    QProcess process;
    process.start(TARVO_NCTRL_EXE, {"--version"});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(process.readAllStandardOutput().trimmed(), "TarvoNCtrl " TARVO_VERSION);
}

TEST(Program, BadOptionsAndAMissingDisplayEndPlainly)
{
    struct Case {
        QStringList args;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "TarvoNCtrl: unknown option or missing value: --bogus"},
        {{"--screenshot-delay", "soon"}, 2, "--screenshot-delay takes milliseconds"},
        {{"--demo"}, 1, "TarvoNCtrl: no display to show the dialog on"},
        {{"-style", "fusion"}, 1, "no display"},  // Qt's own option passes the check
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        process.setProcessEnvironment(env);
        process.start(TARVO_NCTRL_EXE, c.args);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "Qt aborted";
        EXPECT_EQ(process.exitCode(), c.code);
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
        EXPECT_TRUE(errors.contains(c.line)) << errors.toStdString();
    }
}

TEST(Program, DemoServesAConverterAndRemovesItsSocketAtExit)
{
    TempDir dir;
    const QString shot = QString::fromStdString(dir.File("shot.png"));
    const QString tmp = QString::fromStdString(dir.File("tmp"));
    ASSERT_TRUE(QDir().mkpath(tmp));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TMPDIR", tmp);
    const QString runtime = QString::fromStdString(dir.File("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("XDG_RUNTIME_DIR", runtime);
    process.setProcessEnvironment(env);
    process.start(TARVO_NCTRL_EXE, {"--demo", "--screenshot", shot, "--screenshot-delay", "200"});
    ASSERT_TRUE(process.waitForFinished(60000));
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();
    EXPECT_TRUE(errors.contains("TarvoNCtrl: demo converter at " + tmp + "/tarvonctrl-demo-")) << errors.toStdString();

    const QImage image(shot);
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 200);
    EXPECT_GT(image.height(), 300);
    // The private directory and its socket are gone.
    EXPECT_TRUE(QDir(tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// ---- One program per converter ----

// The rig's converters, in list order, as TARVO_VIRTUAL_DEVICES names them.
std::string Sockets(DialogRig& rig, std::size_t converters)
{
    std::string paths;
    for (std::size_t i = 0; i < converters; ++i)
        paths += (i ? ":" : "") + rig.Converter(i).Path();
    return paths;
}

TEST(OneProgramPerConverter, TheDialogAndTarvonctlNeverShareAConverter)
{
    DialogRig rig({ConverterSetup{}, ConverterSetup{}});
    ASSERT_TRUE(rig.Converter(0).LedBlinking());
    const std::string sockets = Sockets(rig, 2);

    // The dialog holds converter 0: tarvonctl says so, naming this process, and sends nothing.
    rig.Converter(0).ClearFrames();
    const clitest::Result refused = clitest::RunTool({"-d", "0", "--wait", "0.2", "set", "frame-sync=on"}, sockets);
    EXPECT_EQ(refused.code, 8) << refused.err;
    EXPECT_NE(refused.err.find("is in use by another program (pid " + std::to_string(getpid()) + ", "),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(rig.Converter(0).Frames().empty());

    // tarvonctl holds converter 1: choosing it takes the open-failure path, and the log says why.
    TempDir dir;
    clitest::Child holder({"-d", "1", "identify", "--seconds", "60"}, sockets, dir.File("holder.out"));
    for (int i = 0; i < 500 && !rig.Converter(1).LedBlinking(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(rig.Converter(1).LedBlinking());
    rig.Key(rig.Combo(1064), Qt::Key_Down);
    EXPECT_EQ(rig.Page().GetCurrentDevice(), nullptr);
    EXPECT_FALSE(rig.Device(1)->IsOpen());
    ExpectNoDeviceState(rig);
    const auto log = rig.Device(1)->GetLog();
    const std::wstring inUse = L"] In use by another program (pid " + std::to_wstring(holder.pid()) + L", tarvonctl)";
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::wstring& line) {
        return line.size() > inUse.size() && line.compare(line.size() - inUse.size(), inUse.size(), inUse) == 0;
    }));
    EXPECT_TRUE(rig.Converter(1).LedBlinking()) << "the dialog stopped the holder's LED";

    // Once the holder is done, choosing it again opens it.
    holder.Signal(SIGTERM);
    ASSERT_NE(holder.Wait(30s), -1);
    rig.Key(rig.Combo(1064), Qt::Key_Up);
    rig.Key(rig.Combo(1064), Qt::Key_Down);
    ASSERT_EQ(rig.Page().GetCurrentDevice(), rig.Device(1));
    EXPECT_EQ(rig.Label(1062)->text(), "Firmware Version: 1.2.3 (uCOM: 1.2.3)");
}

}  // namespace
}  // namespace tarvo::testing
