#ifndef OWNERCONNECTION_H
#define OWNERCONNECTION_H

// The owner's password goes only to a server that proves who it is, named where no operator can
// change the name: over TCP, TLS with the server's name checked and SCRAM bound to that session;
// on a Unix socket, a server process running as the expected system user.

#include "recorddatabase.h"

#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace OwnerConnection {

// The system user a packaged PostgreSQL server runs as.
inline const QString kServerUser = QStringLiteral("postgres");
// Where libpq looks when neither the settings, a service nor PGHOST name a host (Debian's build).
inline const QString kDefaultSocketFolder = QStringLiteral("/var/run/postgresql");

// Why a settings file (or a pg_service.conf) may not name the owner's server; empty when only
// root or the user running stationdb can change it or put another file in its place.
QString fileRefusal(const QString &path);

// config, with the server pinned where libpq would otherwise fill it in from a service or the
// environment, and with the options that make libpq refuse a server that cannot prove itself.
// Nothing, and refusal set, when that cannot be had.
std::optional<StoreConfig> harden(StoreConfig config, const QString &serverUser,
                                  const QProcessEnvironment &environment, QString *refusal);

} // namespace OwnerConnection

#endif // OWNERCONNECTION_H
