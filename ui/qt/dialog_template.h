// SPDX-License-Identifier: GPL-3.0-or-later
// Lays out windows from the dialog templates in ui/res/: dialog units to pixels
// with the dialog font's base units, as Windows does, and the binding of
// control members to template entries (what DDX_Control does in a dialog).
#pragma once

#include "ui/res/dialogs.h"

#include <QFont>
#include <QRect>
#include <QString>

#include <map>

class QWidget;

namespace tarvo::ui {

struct BaseUnits {
    int x = 0;  // average character width, pixels
    int y = 0;  // character height, pixels
};

// A face like the template's: "MS Shell Dlg" is a Windows alias, so it maps to
// the first similar sans face installed here, at the template's point size.
QFont DialogFont(const tarvo::res::DialogTemplate& dialogTemplate);

// Windows' rule: x is the width of "A".."Z""a".."z" over 52, rounded; y the font height.
BaseUnits DialogBaseUnits(const QFont& font);

// One rectangle in dialog units as pixels: x * baseX / 4 and y * baseY / 8, rounded.
QRect DialogUnitsToPixels(int x, int y, int cx, int cy, BaseUnits units);

// The object name a control carries: its identifier in decimal ("1064").
QString ControlName(int id);

// Builds one window's controls from its template. Members bound with Control()
// are placed where the template puts them; Finish() creates the entries nobody
// bound (owned by the host) and sets the tab and stacking order of the template.
class DataExchange {
public:
    DataExchange(QWidget& host, const tarvo::res::DialogTemplate& dialogTemplate);

    // Attaches a member widget to the template entry `id`: parent, object name,
    // text, position and size. Returns false when the template has no such entry.
    bool Control(int id, QWidget& widget);
    void Finish();

    BaseUnits Units() const { return m_units; }
    // The host's client size that the template asks for, pixels.
    QSize ClientSize() const;

private:
    const tarvo::res::DialogControl* Find(int id) const;
    void Place(const tarvo::res::DialogControl& control, QWidget& widget);

    QWidget& m_host;
    const tarvo::res::DialogTemplate& m_template;
    BaseUnits m_units;
    std::map<int, QWidget*> m_bound;
};

}  // namespace tarvo::ui
