/*
 * Shows the about window: controls from a layout table, author names from a built-in resource and
 * lines painted by hand. The constructor does all the setup, and paintEvent() redraws the lines
 * whenever Qt asks.
 */
#include "app/frmabout.h"

#include "app/controls.h"

#include <QFile>
#include <QLabel>
#include <QPainter>

namespace app {

FrmAbout::FrmAbout(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("frmAbout"));
    // The window deletes itself when closed, so it must be created with new, and pointers to it
    // are invalid afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    // Replaces the window flags, so it must come before Qt::Tool is added.
    applyWindowLayout(*this, kAboutWindow);
    // A tool window stays out of the task bar.
    setWindowFlags(windowFlags() | Qt::Tool);
    // Tool windows leave the quit decision to others; this one keeps the program running.
    setAttribute(Qt::WA_QuitOnClose, true);

    const auto controls = buildControls(*this, kAboutControls);
    for (const char *title : {"lblTitle_0", "lblTitle_1"}) {
        // The palette is a copy, so it has to be set again after the change.
        QPalette palette = controls[QLatin1String(title)]->palette();
        palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
        controls[QLatin1String(title)]->setPalette(palette);
    }
    const QStringList names = authorNames();
    const char *nameLabels[] = {"Label1", "Label2", "Label4"};
    // With fewer than three names the remaining labels keep the text from the table.
    for (int i = 0; i < 3 && i < names.size(); ++i)
        qobject_cast<QLabel *>(controls[QLatin1String(nameLabels[i])])->setText(names[i]);
}

// Gives at most three names, skipping blank lines and those that start with "#". The list is empty
// if the resource cannot be opened.
QStringList FrmAbout::authorNames()
{
    QFile file(QStringLiteral(":/dovrask/AUTHORS"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList names;
    while (!file.atEnd() && names.size() < 3) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            names.append(line);
    }
    return names;
}

void FrmAbout::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    for (const LineSpec &line : kAboutLines) {
        painter.setPen(QPen(QColor(QRgb(line.color)), line.widthPixels, Qt::SolidLine));
        painter.drawLine(pixels(line.x1), pixels(line.y1), pixels(line.x2), pixels(line.y2));
    }
}

} // namespace app
