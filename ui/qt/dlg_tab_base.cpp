// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/qt/dlg_tab_base.h"

#include "ui/res/dialogs.h"

CDlgTabBase::CDlgTabBase() : QWidget(nullptr), m_templateId(tarvo::res::IDD_DLGTAB_BASE)
{
}

CDlgTabBase::~CDlgTabBase() = default;

bool CDlgTabBase::Create(int templateId, QWidget* parent)
{
    const tarvo::res::DialogTemplate* dialogTemplate = tarvo::res::FindDialogTemplate(templateId);
    if (!dialogTemplate)
        return false;
    m_templateId = templateId;
    setParent(parent);
    // A child dialog paints its own background over whatever lies beneath.
    setAutoFillBackground(true);
    tarvo::ui::DataExchange dx(*this, *dialogTemplate);
    resize(dx.ClientSize());
    DoDataExchange(dx);
    dx.Finish();
    return true;
}

void CDlgTabBase::DoDataExchange(tarvo::ui::DataExchange&)
{
}
