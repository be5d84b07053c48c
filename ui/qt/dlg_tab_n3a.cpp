// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/qt/dlg_tab_n3a.h"

#include "ui/res/dialogs.h"
#include "ui/qt/window_title.h"

#include <QMessageBox>
#include <QPalette>
#include <QShowEvent>

#include <utility>

using namespace tarvo::res;

namespace {

// A message box whose caption shows no text on any window system.
class CaptionlessMessageBox : public QMessageBox {
public:
    CaptionlessMessageBox(const QString& text, QWidget* owner)
        : QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, owner)
    {
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        tarvo::ui::ClearNativeTitle(*this);
    }
};

}  // namespace

class CDlgTabN3A::Window : public tarvo::ui::PageWindow {
public:
    explicit Window(CDlgTabN3A& page) : m_page(page) {}

    void EnableControl(int id, bool enable) override
    {
        if (QWidget* control = m_page.Control(id))
            control->setEnabled(enable);
    }

    void SetControlText(int id, const std::wstring& text) override
    {
        if (auto* label = qobject_cast<QLabel*>(m_page.Control(id)))
            label->setText(QString::fromStdWString(text));
    }

    void AddListEntry(int id, const std::wstring& text) override
    {
        QComboBox* list = List(id);
        if (!list)
            return;
        // A combo box selects its first entry by itself; a Windows list does not.
        const int selected = list->currentIndex();
        list->addItem(QString::fromStdWString(text));
        list->setCurrentIndex(selected);
    }

    void SelectListEntry(int id, int index) override
    {
        if (QComboBox* list = List(id))
            list->setCurrentIndex(index < list->count() ? index : -1);
    }

    int GetListSelection(int id) const override
    {
        const QComboBox* list = List(id);
        return list ? list->currentIndex() : -1;
    }

    void SetAccessibleName(int id, const std::wstring& name, int labelId) override
    {
        QWidget* control = m_page.Control(id);
        if (!control)
            return;
        control->setAccessibleName(QString::fromStdWString(name));
        // On Linux a combo box's accessible name is its current text; screen readers
        // name it from the label that the buddy makes its "labelled by" relation.
        if (auto* label = qobject_cast<QLabel*>(m_page.Control(labelId)))
            label->setBuddy(control);
    }

    void ShowMessage(const std::wstring& text) override { m_page.m_messageBox(&m_page, QString::fromStdWString(text)); }

    void EnableApplyButton(bool enable) override
    {
        if (QWidget* apply = m_page.FindApplyButton())
            apply->setEnabled(enable);
    }

private:
    QComboBox* List(int id) const { return qobject_cast<QComboBox*>(m_page.Control(id)); }

    CDlgTabN3A& m_page;
};

CDlgTabN3A::CDlgTabN3A() : PageHost(std::make_unique<Window>(*this)), m_messageBox(&CDlgTabN3A::ShowMessageBox)
{
}

CDlgTabN3A::CDlgTabN3A(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports)
    : PageHost(std::make_unique<Window>(*this), std::move(transports)), m_messageBox(&CDlgTabN3A::ShowMessageBox)
{
}

CDlgTabN3A::~CDlgTabN3A() = default;

void CDlgTabN3A::DoDataExchange(tarvo::ui::DataExchange& dx)
{
    CDlgTabBase::DoDataExchange(dx);
    dx.Control(IDC_COMBO_DEVICE, m_comboDevice);
    dx.Control(IDC_STATIC_FIRMWARE, m_staticFirmware);
    dx.Control(IDC_STATIC_STATUS, m_staticStatus);
    dx.Control(IDC_STATIC_SETUP_LEVEL, m_staticSetupLevel);
    dx.Control(IDC_COMBO_SETUP_LEVEL, m_comboSetupLevel);
    dx.Control(IDC_STATIC_REF_MODE, m_staticRefMode);
    dx.Control(IDC_COMBO_REF_MODE, m_comboRefMode);
    dx.Control(IDC_STATIC_LAST_FRAME_MODE, m_staticLastFrameMode);
    dx.Control(IDC_COMBO_LAST_FRAME_MODE, m_comboLastFrameMode);
    dx.Control(IDC_STATIC_VIEW_MODE, m_staticViewMode);
    dx.Control(IDC_COMBO_VIEW_MODE, m_comboViewMode);
    dx.Control(IDC_STATIC_NOISE_REDUCTION, m_staticNoiseReduction);
    dx.Control(IDC_COMBO_NOISE_REDUCTION, m_comboNoiseReduction);
    dx.Control(IDC_STATIC_FRAME_SYNC, m_staticFrameSync);
    dx.Control(IDC_COMBO_FRAME_SYNC, m_comboFrameSync);
    dx.Control(IDC_STATIC_AUDIO_HEADROOM, m_staticAudioHeadroom);
    dx.Control(IDC_COMBO_AUDIO_HEADROOM, m_comboAudioHeadroom);
    dx.Control(IDC_STATIC_AUDIO_INPUT_LEVEL, m_staticAudioInputLevel);
    dx.Control(IDC_COMBO_AUDIO_INPUT_LEVEL, m_comboAudioInputLevel);
    dx.Control(IDC_STATIC_AUDIO_INPUT_SOURCE, m_staticAudioInputSource);
    dx.Control(IDC_COMBO_AUDIO_INPUT_SOURCE, m_comboAudioInputSource);
    dx.Control(IDC_STATIC_VIDEO_INPUT_SOURCE, m_staticVideoInputSource);
    dx.Control(IDC_COMBO_VIDEO_INPUT_SOURCE, m_comboVideoInputSource);
    dx.Control(IDC_STATIC_VIDEO_OUTPUT_FORMAT, m_staticVideoOutputFormat);
    dx.Control(IDC_COMBO_VIDEO_OUTPUT_FORMAT, m_comboVideoOutputFormat);

    SetStatusColour();
    m_page.NameControls();
    // Only a change the user makes selects a device; filling and setting the
    // selector from code does not.
    connect(&m_comboDevice, &QComboBox::activated, this, [this] { m_page.OnCbnSelchangeDevice(); });
}

void CDlgTabN3A::SetStatusColour()
{
    // The status line alone is drawn red, whatever its enabled state.
    QPalette palette = m_staticStatus.palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::WindowText, QColor(255, 0, 0));
    m_staticStatus.setPalette(palette);
}

QWidget* CDlgTabN3A::Control(int id) const
{
    return findChild<QWidget*>(tarvo::ui::ControlName(id), Qt::FindDirectChildrenOnly);
}

QWidget* CDlgTabN3A::FindApplyButton() const
{
    // The page lives in the main dialog's frame control; the button is the dialog's.
    QWidget* frame = parentWidget();
    QWidget* dialog = frame ? frame->parentWidget() : nullptr;
    if (!dialog)
        return nullptr;
    return dialog->findChild<QWidget*>(tarvo::ui::ControlName(IDC_BUTTON_APPLY), Qt::FindDirectChildrenOnly);
}

void CDlgTabN3A::SetMessageBox(MessageBoxFunction function)
{
    m_messageBox = function ? std::move(function) : MessageBoxFunction(&CDlgTabN3A::ShowMessageBox);
}

void CDlgTabN3A::ShowMessageBox(QWidget* owner, const QString& text)
{
    CaptionlessMessageBox box(text, owner);
    box.exec();
}
