// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/ui/dialog_rig.h"

#include "device/protocol.h"
#include "hid/virtual/virtual_transport.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace tarvo::testing {

DialogRig::DialogRig(std::vector<ConverterSetup> converters)
{
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < converters.size(); ++i) {
        auto converter = std::make_unique<sim::VirtualConverter>(converters[i].identity, converters[i].state);
        for (const sim::Fault& fault : converters[i].faults)
            converter->InjectFault(fault);
        const std::string path = m_dir.File("vc" + std::to_string(i) + ".sock");
        std::string error;
        if (!converter->Listen(path, &error))
            throw std::runtime_error("cannot serve a virtual converter: " + error);
        paths.push_back(path);
        m_converters.push_back(std::move(converter));
    }
    std::vector<std::shared_ptr<hid::Transport>> transports{std::make_shared<hid::VirtualTransport>(paths)};
    m_dialog = std::make_unique<CTarvoNCtrlDlg>(std::move(transports));
    if (!m_dialog->Create())
        throw std::runtime_error("the dialog was not created");
    Page().SetMessageBox([this](QWidget*, const QString& text) { messages.push_back(text); });
    m_dialog->show();
}

DialogRig::~DialogRig()
{
    m_dialog.reset();
    for (auto& converter : m_converters)
        converter->Stop();
}

CDlgTabN3A& DialogRig::Page()
{
    auto* page = m_dialog->findChild<CDlgTabN3A*>();
    if (!page)
        throw std::runtime_error("no page in the dialog");
    return *page;
}

QComboBox* DialogRig::Combo(int id)
{
    return m_dialog->findChild<QComboBox*>(QString::number(id));
}

QLabel* DialogRig::Label(int id)
{
    return m_dialog->findChild<QLabel*>(QString::number(id));
}

QPushButton* DialogRig::Button(int id)
{
    return m_dialog->findChild<QPushButton*>(QString::number(id));
}

QStringList DialogRig::Items(int comboId)
{
    QStringList items;
    QComboBox* combo = Combo(comboId);
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

QStringList DialogRig::Selected()
{
    QStringList selected;
    for (int id : kListIds)
        selected << Combo(id)->currentText();
    return selected;
}

int DialogRig::EnabledPairControls()
{
    int enabled = 0;
    for (std::size_t i = 0; i < kListIds.size(); ++i)
        enabled += int{Label(kLabelIds[i])->isEnabled()} + int{Combo(kListIds[i])->isEnabled()};
    return enabled;
}

void DialogRig::Key(QWidget* widget, Qt::Key key)
{
    QTest::keyClick(widget, key);
}

std::vector<bool> LedWrites(const sim::VirtualConverter& converter)
{
    std::vector<bool> writes;
    for (const sim::ReceivedFrame& frame : converter.Frames())
        if (frame.bytes.size() > protocol::kOffSpiValue && frame.bytes[protocol::kOffCommand] == protocol::kCmdSpiWrite)
            writes.push_back((frame.bytes[protocol::kOffSpiValue] & protocol::kLedBlinkBit) != 0);
    return writes;
}

std::vector<uint32_t> SettingsWrites(const sim::VirtualConverter& converter)
{
    std::vector<uint32_t> words;
    for (const sim::ReceivedFrame& frame : converter.Frames())
        if (frame.bytes.size() >= protocol::kOffI2cData + 4 &&
            frame.bytes[protocol::kOffCommand] == protocol::kCmdI2cWrite)
            words.push_back(protocol::GetU32le(frame.bytes, protocol::kOffI2cData));
    return words;
}

}  // namespace tarvo::testing
