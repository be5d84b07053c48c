// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/tarvo_nctrl_dlg.h"

#include "app/app_icon.h"
#include "ui/res/dialogs.h"

#include <QKeyEvent>
#include <QPushButton>

#include <utility>

using namespace tarvo::res;

namespace {

// A caption without a system menu and so without a close box; Escape still cancels.
constexpr Qt::WindowFlags kWindowFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

}  // namespace

CTarvoNCtrlDlg::CTarvoNCtrlDlg(QWidget* parent) : QDialog(parent, kWindowFlags), m_hIcon(tarvo::app::ApplicationIcon())
{
}

CTarvoNCtrlDlg::CTarvoNCtrlDlg(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports, QWidget* parent)
    : QDialog(parent, kWindowFlags), m_hIcon(tarvo::app::ApplicationIcon()), m_page(std::move(transports))
{
}

CTarvoNCtrlDlg::~CTarvoNCtrlDlg() = default;

int CTarvoNCtrlDlg::DoModal()
{
    if (!m_created && !Create())
        return IDCANCEL;
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

bool CTarvoNCtrlDlg::Create()
{
    if (m_created)
        return true;
    const DialogTemplate* dialogTemplate = FindDialogTemplate(IDD_TARVONCTRL_DIALOG);
    if (!dialogTemplate)
        return false;
    setWindowTitle(QString::fromUtf8(dialogTemplate->caption));
    tarvo::ui::DataExchange dx(*this, *dialogTemplate);
    setFixedSize(dx.ClientSize());
    DoDataExchange(dx);
    dx.Finish();

    auto button = [this](int id) {
        return findChild<QPushButton*>(tarvo::ui::ControlName(id), Qt::FindDirectChildrenOnly);
    };
    connect(button(IDC_BUTTON_READ), &QPushButton::clicked, this, &CTarvoNCtrlDlg::OnBnClickedRead);
    connect(button(IDC_BUTTON_APPLY), &QPushButton::clicked, this, &CTarvoNCtrlDlg::OnBnClickedApply);
    connect(button(IDCANCEL), &QPushButton::clicked, this, &QDialog::reject);
    m_created = true;
    OnInitDialog();
    return true;
}

void CTarvoNCtrlDlg::DoDataExchange(tarvo::ui::DataExchange& dx)
{
    dx.Control(IDC_STATIC_FRAME, m_staticFrame);
}

class CTarvoNCtrlDlg::Shell : public tarvo::ui::ShellWindow {
public:
    explicit Shell(CTarvoNCtrlDlg& dlg) : m_dlg(dlg) {}

    void SetIcons() override { m_dlg.setWindowIcon(m_dlg.m_hIcon); }
    tarvo::ui::Rect GetFrameClientRect() override
    {
        const QRect client = m_dlg.m_staticFrame.contentsRect();
        return {client.left(), client.top(), client.left() + client.width(), client.top() + client.height()};
    }
    void CreatePage() override { m_dlg.m_page.Create(IDD_DLGTAB_N3A, &m_dlg.m_staticFrame); }
    void MovePage(int x, int y, int width, int height) override { m_dlg.m_page.setGeometry(x, y, width, height); }
    void InitPage() override { m_dlg.m_page.InitTab(); }
    void ShowPage() override { m_dlg.m_page.show(); }

private:
    CTarvoNCtrlDlg& m_dlg;
};

bool CTarvoNCtrlDlg::OnInitDialog()
{
    Shell shell(*this);
    tarvo::ui::InitDialog(shell);

    // One tab chain for the window: the dialog's controls in template order, the
    // page's controls in its own template order where the frame stands.
    std::vector<QWidget*> chain;
    const DialogTemplate* mainTemplate = FindDialogTemplate(IDD_TARVONCTRL_DIALOG);
    const DialogTemplate* pageTemplate = FindDialogTemplate(IDD_DLGTAB_N3A);
    for (const DialogControl& control : mainTemplate->controls) {
        if (control.id == IDC_STATIC_FRAME) {
            for (const DialogControl& pageControl : pageTemplate->controls) {
                QWidget* widget = m_page.findChild<QWidget*>(tarvo::ui::ControlName(pageControl.id),
                                                             Qt::FindDirectChildrenOnly);
                if (widget && (widget->focusPolicy() & Qt::TabFocus))
                    chain.push_back(widget);
            }
        } else {
            QWidget* widget = findChild<QWidget*>(tarvo::ui::ControlName(control.id), Qt::FindDirectChildrenOnly);
            if (widget && (widget->focusPolicy() & Qt::TabFocus))
                chain.push_back(widget);
        }
    }
    for (std::size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    // The first tab stop that can take the focus gets it, as in a Windows dialog.
    for (QWidget* widget : chain) {
        if (widget->isEnabled()) {
            widget->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
    return true;
}

void CTarvoNCtrlDlg::OnBnClickedRead()
{
    m_page.Read();
}

void CTarvoNCtrlDlg::OnBnClickedApply()
{
    m_page.Apply();
}

void CTarvoNCtrlDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            // No default button: Enter presses the focused button, elsewhere it is IDOK.
            if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
                button->click();
            } else {
                accept();
            }
            return;
        }
    }
    QDialog::keyPressEvent(event);  // Escape: IDCANCEL
}
