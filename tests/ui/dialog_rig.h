// SPDX-License-Identifier: GPL-3.0-or-later
// The main dialog against virtual converters served in this process, on the
// offscreen platform, with its message boxes captured.
#pragma once

#include "app/tarvo_nctrl_dlg.h"
#include "sim/virtual_converter.h"
#include "tests/device/fixture.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <vector>

namespace tarvo::testing {

// The eleven label and list controls, in pair order (top to bottom).
inline constexpr std::array<int, 11> kLabelIds = {1066, 1067, 1070, 1072, 1074, 1085, 1076, 1078, 1080, 1082, 1084};
inline constexpr std::array<int, 11> kListIds = {1065, 1068, 1069, 1071, 1073, 1086, 1075, 1077, 1079, 1081, 1083};

inline const QString kUsbCtrlDisabled =
    QStringLiteral("USB control is disabled. To enable USB control, set rotary switch 1 (Input) to 9.");

struct ConverterSetup {
    sim::Identity identity{};
    sim::State state{};
    std::vector<sim::Fault> faults{};  // injected before the dialog starts
};

class DialogRig {
public:
    // Serves the converters (in list order), then creates and shows the dialog:
    // by then the first converter is open and read.
    explicit DialogRig(std::vector<ConverterSetup> converters);
    ~DialogRig();

    CTarvoNCtrlDlg& Dialog() { return *m_dialog; }
    CDlgTabN3A& Page();
    sim::VirtualConverter& Converter(std::size_t index) { return *m_converters.at(index); }
    std::shared_ptr<CDevice> Device(int index) { return Page().GetDeviceManager().GetDevice(index); }

    QComboBox* Combo(int id);
    QLabel* Label(int id);
    QPushButton* Button(int id);
    QStringList Items(int comboId);
    // The text selected in each of the eleven lists.
    QStringList Selected();
    // Labels and lists of the eleven pairs that are enabled.
    int EnabledPairControls();

    // Presses a key on a control, as the user does.
    void Key(QWidget* widget, Qt::Key key);
    // Destroys the dialog object, as leaving InitInstance does.
    void DestroyDialog() { m_dialog.reset(); }

    // Texts of the message boxes shown so far.
    std::vector<QString> messages;

private:
    TempDir m_dir;
    std::vector<std::unique_ptr<sim::VirtualConverter>> m_converters;
    std::unique_ptr<CTarvoNCtrlDlg> m_dialog;
};

// Identify-LED writes that a converter received: true starts, false stops.
std::vector<bool> LedWrites(const sim::VirtualConverter& converter);
// Settings words that a converter received in I2C writes.
std::vector<uint32_t> SettingsWrites(const sim::VirtualConverter& converter);

}  // namespace tarvo::testing
