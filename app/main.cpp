#include "app/application.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    app::returnLargeBuffersAtOnce();
    QApplication application(argc, argv);
    return app::run(application);
}
