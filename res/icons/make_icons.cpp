// Draws the application icon at every size the desktop asks for:
//   tarvo_make_icons <output directory>
// writes tarvonctrl-16.png .. tarvonctrl-256.png (32-bit RGBA).
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// The picture is drawn on a 256-unit square and scaled: a converter box with a
// bold "N" on its face and the identify LED lit in its corner.
QImage DrawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 256.0, size / 256.0);

    const QRectF box(12, 28, 232, 200);
    QLinearGradient body(box.topLeft(), box.bottomLeft());
    body.setColorAt(0, QColor(0x3b, 0x5b, 0x86));
    body.setColorAt(1, QColor(0x1c, 0x2d, 0x47));
    painter.setPen(QPen(QColor(0x10, 0x1a, 0x2a), 8));
    painter.setBrush(body);
    painter.drawRoundedRect(box, 36, 36);

    QPainterPath letter;
    letter.moveTo(62, 196);
    letter.lineTo(62, 62);
    letter.lineTo(100, 62);
    letter.lineTo(156, 148);
    letter.lineTo(156, 62);
    letter.lineTo(190, 62);
    letter.lineTo(190, 196);
    letter.lineTo(154, 196);
    letter.lineTo(96, 108);
    letter.lineTo(96, 196);
    letter.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xf4, 0xf7, 0xfb));
    painter.drawPath(letter);

    QRadialGradient led(QPointF(210, 62), 24);
    led.setColorAt(0, QColor(0xd6, 0xff, 0x9a));
    led.setColorAt(0.6, QColor(0x4c, 0xd1, 0x37));
    led.setColorAt(1, QColor(0x25, 0x8a, 0x1c));
    painter.setPen(QPen(QColor(0x10, 0x1a, 0x2a), 4));
    painter.setBrush(led);
    painter.drawEllipse(QPointF(214, 62), 18, 18);
    painter.end();
    return image;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvo_make_icons <output directory>\n");
        return 2;
    }
    for (int size : {16, 32, 48, 128, 256}) {
        const QString path = QStringLiteral("%1/tarvonctrl-%2.png").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (!DrawIcon(size).convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
