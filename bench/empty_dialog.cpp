// SPDX-License-Identifier: GPL-3.0-or-later
// The baseline of the dialog's peak memory: an empty QDialog, shown modally,
// grabbed into a PNG after a delay and closed, as TarvoNCtrl --screenshot does.
#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "Usage: tarvo_empty_dialog FILE [DELAY_MS]\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int delay = argc > 2 ? std::atoi(argv[2]) : 3000;
    bool saved = false;
    QDialog dialog;
    QTimer::singleShot(delay, &dialog, [&] {
        saved = dialog.grab().save(path, "PNG");
        dialog.reject();
    });
    dialog.exec();
    return saved ? 0 : 1;
}
