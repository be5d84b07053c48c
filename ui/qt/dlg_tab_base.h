// SPDX-License-Identifier: GPL-3.0-or-later
// The abstract settings page: a child window that the main dialog reaches only
// through InitTab, Read and Apply.
#pragma once

#include "ui/qt/dialog_template.h"

#include <QWidget>

class CDlgTabBase : public QWidget {
    Q_OBJECT

public:
    CDlgTabBase();
    ~CDlgTabBase() override;

    // Creates the page's controls from the template `templateId` as a child of
    // `parent` and binds the members (DoDataExchange). False for an unknown template.
    bool Create(int templateId, QWidget* parent);

    virtual void InitTab() = 0;
    virtual void Read() = 0;
    virtual void Apply() = 0;

protected:
    virtual void DoDataExchange(tarvo::ui::DataExchange& dx);

    int m_templateId;
};
