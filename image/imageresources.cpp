#include "imageresources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used at global scope, outside any namespace.
static void registerImages()
{
    Q_INIT_RESOURCE(images);
}

void initImageResources()
{
    // Registering twice is harmless: the resource system ignores a tree it already knows.
    registerImages();
}
