#ifndef IMAGERESOURCES_H
#define IMAGERESOURCES_H

// Registers the embedded pictures (":/image/..."). A static library's resources are
// only linked in when referenced, so every program and GUI test calls this once.
void initImageResources();

#endif // IMAGERESOURCES_H
