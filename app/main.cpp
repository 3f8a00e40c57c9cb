/*
 * Makes one setup call, then exits with app::start()'s result.
 */
#include "app/application.h"

int main(int argc, char *argv[])
{
    app::returnLargeBuffersAtOnce();
    return app::start(argc, argv);
}
