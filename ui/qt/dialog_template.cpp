// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/qt/dialog_template.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tarvo::ui {

using tarvo::res::ControlKind;
using tarvo::res::DialogControl;
using tarvo::res::DialogTemplate;

namespace {

// Faces that look and measure like the Windows dialog face, best first.
const QStringList kShellDlgFaces = {
    QStringLiteral("MS Shell Dlg 2"), QStringLiteral("Tahoma"),      QStringLiteral("Microsoft Sans Serif"),
    QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),      QStringLiteral("Arial"),
    QStringLiteral("DejaVu Sans"),    QStringLiteral("Noto Sans"),   QStringLiteral("sans-serif"),
};

// MulDiv: the product over the divisor, rounded half away from zero.
int MulDiv(int number, int numerator, int denominator)
{
    return static_cast<int>(std::lround(static_cast<double>(number) * numerator / denominator));
}

}  // namespace

QFont DialogFont(const DialogTemplate& dialogTemplate)
{
    QFont font;
    QStringList faces;
    const QString face = QString::fromUtf8(dialogTemplate.fontFace);
    if (!face.startsWith(QLatin1String("MS Shell Dlg")))
        faces << face;
    faces << kShellDlgFaces;
    const QStringList installed = QFontDatabase::families();
    for (const QString& candidate : faces) {
        if (installed.contains(candidate, Qt::CaseInsensitive)) {
            font.setFamily(candidate);
            break;
        }
    }
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(dialogTemplate.pointSize);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

BaseUnits DialogBaseUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(width / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnitsToPixels(int x, int y, int cx, int cy, BaseUnits units)
{
    return {MulDiv(x, units.x, 4), MulDiv(y, units.y, 8), MulDiv(cx, units.x, 4), MulDiv(cy, units.y, 8)};
}

QString ControlName(int id)
{
    return QString::number(id);
}

DataExchange::DataExchange(QWidget& host, const DialogTemplate& dialogTemplate)
    : m_host(host), m_template(dialogTemplate)
{
    m_host.setFont(DialogFont(m_template));
    m_units = DialogBaseUnits(m_host.font());
}

QSize DataExchange::ClientSize() const
{
    return DialogUnitsToPixels(0, 0, m_template.cx, m_template.cy, m_units).size();
}

const DialogControl* DataExchange::Find(int id) const
{
    for (const DialogControl& control : m_template.controls)
        if (control.id == id)
            return &control;
    return nullptr;
}

bool DataExchange::Control(int id, QWidget& widget)
{
    const DialogControl* control = Find(id);
    if (!control)
        return false;
    Place(*control, widget);
    m_bound[id] = &widget;
    return true;
}

void DataExchange::Place(const DialogControl& control, QWidget& widget)
{
    widget.setParent(&m_host);
    widget.setObjectName(ControlName(control.id));
    QRect rect = DialogUnitsToPixels(control.x, control.y, control.cx, control.cy, m_units);
    const QString text = QString::fromUtf8(control.text);
    switch (control.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
        if (auto* button = qobject_cast<QPushButton*>(&widget)) {
            button->setText(text);
            // Windows buttons take Enter only while focused; the dialog's default is explicit.
            button->setAutoDefault(false);
            button->setDefault(control.kind == ControlKind::DefPushButton);
        }
        widget.setFocusPolicy(Qt::StrongFocus);
        break;
    case ControlKind::StaticText:
        if (auto* label = qobject_cast<QLabel*>(&widget)) {
            label->setText(text);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            // Left-aligned static text wraps at word breaks when it has room for
            // more than one line; a one-line label is clipped like Windows does.
            label->setWordWrap(rect.height() >= 2 * QFontMetrics(m_host.font()).height());
        }
        widget.setFocusPolicy(Qt::NoFocus);
        break;
    case ControlKind::DropDownList:
        if (auto* combo = qobject_cast<QComboBox*>(&widget)) {
            combo->setEditable(false);
            combo->setInsertPolicy(QComboBox::InsertAtBottom);
            // The template's height is that of the opened list: as many rows as fit.
            const int rowHeight = QFontMetrics(m_host.font()).height();
            combo->setMaxVisibleItems(std::max(1, rect.height() / std::max(1, rowHeight)));
            rect.setHeight(combo->sizeHint().height());
        }
        widget.setFocusPolicy(Qt::StrongFocus);
        break;
    }
    widget.setGeometry(rect);
    widget.show();
}

void DataExchange::Finish()
{
    for (const DialogControl& control : m_template.controls) {
        if (m_bound.count(control.id))
            continue;
        QWidget* widget = nullptr;
        switch (control.kind) {
        case ControlKind::PushButton:
        case ControlKind::DefPushButton:
            widget = new QPushButton(&m_host);
            break;
        case ControlKind::StaticText:
            widget = new QLabel(&m_host);
            break;
        case ControlKind::DropDownList:
            widget = new QComboBox(&m_host);
            break;
        }
        Place(control, *widget);
        m_bound[control.id] = widget;
    }
    // Template order is tab order, and the first control lies on top.
    QWidget* previous = nullptr;
    for (const DialogControl& control : m_template.controls) {
        QWidget* widget = m_bound[control.id];
        if (widget->focusPolicy() & Qt::TabFocus) {
            if (previous)
                QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
    }
    for (auto it = m_template.controls.rbegin(); it != m_template.controls.rend(); ++it)
        m_bound[it->id]->raise();
}

}  // namespace tarvo::ui
