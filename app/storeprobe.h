#ifndef STOREPROBE_H
#define STOREPROBE_H

// What log.txt says of the record store when the station starts, before anyone logs in: where the
// counter writes (driver, host or file, role) and whether it got there. Never the password.

#include <QString>

struct StoreConfig;

namespace StoreProbe {

// "record store: PostgreSQL, host db1,db2, port 5432, database cardstation, role cardstation, ...".
QString describe(const StoreConfig &config);
// Connects as the station will (reading only) and says how it went, in one line.
QString tryConnect(const StoreConfig &config);
// Logs describe() now, and tryConnect() from the global thread pool, so that a server that does not
// answer never holds the login back.
void logAtStart(const QString &userConfigFile, const QString &sqliteFile);

} // namespace StoreProbe

#endif // STOREPROBE_H
