#ifndef ROOTPASSWORD_H
#define ROOTPASSWORD_H

// Root's password on a station's first day: the demo's public default is refused once the station
// is installed, and `setpassword root` stores a new one as the digest installation.ini holds.

#include "stationpaths.h"

#include <QString>

class Installation;

namespace RootPassword {

// The password a build without a password file of its own gives root; it is in the sources, so
// anyone may know it.
QString publicDefault();
// Whether root still has it (one key derivation: about as long as a login).
bool isPublicDefault(const Installation &installation);
// An installed station does not start while root has the public default; the demo run in place may.
bool refusesToStart(StationPaths::Layout layout, const Installation &installation);
// The message box of a station that refuses to start for it.
QString refusalText();

// Writes a new salt and the digest of password into installation.ini's [root] section, keeping the
// iteration count (at least kDefaultRootIterations), the other sections and the file's mode, owner
// and group. False with *problem when the file cannot be read or written.
bool store(const QString &installationFile, const QString &password, QString *problem);

} // namespace RootPassword

#endif // ROOTPASSWORD_H
