#pragma once

// The About window: the system's name and its authors, from AUTHORS.

#include <QWidget>

namespace app {

class FrmAbout : public QWidget {
    Q_OBJECT
public:
    explicit FrmAbout(QWidget *parent = nullptr);

    // The first three names listed in the AUTHORS resource.
    static QStringList authorNames();

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace app
