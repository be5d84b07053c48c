// SPDX-License-Identifier: GPL-3.0-or-later
// The main dialog: the settings page in its frame, and the Read, Apply and Exit buttons.
#pragma once

#include "ui/qt/dlg_tab_n3a.h"
#include "ui/qt/dialog_template.h"
#include "ui/shell.h"

#include <QDialog>
#include <QIcon>
#include <QLabel>

#include <memory>
#include <vector>

class QKeyEvent;

class CTarvoNCtrlDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTarvoNCtrlDlg(QWidget* parent = nullptr);
    // The page looks for converters through the given transports only.
    explicit CTarvoNCtrlDlg(std::vector<std::shared_ptr<tarvo::hid::Transport>> transports,
                            QWidget* parent = nullptr);
    ~CTarvoNCtrlDlg();

    // Creates the window and its page (the first converter opened and read), then
    // runs the modal loop. Returns IDOK or IDCANCEL as the loop ended.
    int DoModal();
    // The window without the modal loop: controls, page, icon; not shown yet.
    bool Create();

protected:
    virtual void DoDataExchange(tarvo::ui::DataExchange& dx);
    virtual bool OnInitDialog();
    void OnBnClickedRead();
    void OnBnClickedApply();
    void keyPressEvent(QKeyEvent* event) override;

private:
    class Shell;  // the window operations of the start-up, on this dialog

    QIcon m_hIcon;
    QLabel m_staticFrame;
    CDlgTabN3A m_page;
    bool m_created = false;
};
