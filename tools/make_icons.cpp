// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the application icon at every size the desktop asks for:
//   tarvo_make_icons <output directory>
// writes tarvonctrl-16.png .. tarvonctrl-256.png (32-bit RGBA) and the same
// images as one Windows icon file, tarvonctrl.ico (32 bits per pixel).
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <QFile>

#include <cstdint>
#include <cstdio>
#include <vector>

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

void Put16(std::vector<uint8_t>& out, unsigned value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// One icon image as Windows stores it: a 32-bit DIB of twice the height
// (colour rows, then the 1-bit AND mask), both bottom-up.
std::vector<uint8_t> IconImage(const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    const int size = argb.width();
    const int maskStride = ((size + 31) / 32) * 4;
    std::vector<uint8_t> out;
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(size));
    Put32(out, static_cast<uint32_t>(size * 2));
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, 0);  // BI_RGB
    Put32(out, static_cast<uint32_t>(size * size * 4 + maskStride * size));
    for (int i = 0; i < 4; ++i)
        Put32(out, 0);
    for (int y = size - 1; y >= 0; --y)
        for (int x = 0; x < size; ++x) {
            const QRgb pixel = argb.pixel(x, y);
            out.push_back(static_cast<uint8_t>(qBlue(pixel)));
            out.push_back(static_cast<uint8_t>(qGreen(pixel)));
            out.push_back(static_cast<uint8_t>(qRed(pixel)));
            out.push_back(static_cast<uint8_t>(qAlpha(pixel)));
        }
    // The mask marks fully transparent pixels, for whatever ignores the alpha.
    for (int y = size - 1; y >= 0; --y) {
        std::vector<uint8_t> row(static_cast<std::size_t>(maskStride), 0);
        for (int x = 0; x < size; ++x)
            if (qAlpha(argb.pixel(x, y)) == 0)
                row[static_cast<std::size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

bool WriteIco(const QString& path, const std::vector<QImage>& images)
{
    std::vector<std::vector<uint8_t>> entries;
    for (const QImage& image : images)
        entries.push_back(IconImage(image));
    std::vector<uint8_t> out;
    Put16(out, 0);
    Put16(out, 1);  // icon
    Put16(out, static_cast<unsigned>(entries.size()));
    uint32_t offset = static_cast<uint32_t>(6 + 16 * entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int size = images[i].width();
        out.push_back(static_cast<uint8_t>(size >= 256 ? 0 : size));  // 0 stands for 256
        out.push_back(static_cast<uint8_t>(size >= 256 ? 0 : size));
        out.push_back(0);
        out.push_back(0);
        Put16(out, 1);
        Put16(out, 32);
        Put32(out, static_cast<uint32_t>(entries[i].size()));
        Put32(out, offset);
        offset += static_cast<uint32_t>(entries[i].size());
    }
    for (const auto& entry : entries)
        out.insert(out.end(), entry.begin(), entry.end());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(out.data()), static_cast<qint64>(out.size())) ==
               static_cast<qint64>(out.size());
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvo_make_icons <output directory>\n");
        return 2;
    }
    const QString directory = QString::fromLocal8Bit(argv[1]);
    std::vector<QImage> images;
    for (int size : {16, 32, 48, 128, 256}) {
        const QString path = QStringLiteral("%1/tarvonctrl-%2.png").arg(directory).arg(size);
        images.push_back(DrawIcon(size).convertToFormat(QImage::Format_ARGB32));
        if (!images.back().save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
            return 1;
        }
    }
    const QString ico = directory + QStringLiteral("/tarvonctrl.ico");
    if (!WriteIco(ico, images)) {
        std::fprintf(stderr, "cannot write %s\n", ico.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
