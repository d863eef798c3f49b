#ifndef PASSWORDFILE_H
#define PASSWORDFILE_H

// The file that holds the record store's database password: one line, kept from every user but
// its owner and its group.

#include <QString>

namespace PasswordFile {

// Empty when the file may be used; otherwise the text for the operator. Logs the reason.
QString refusal(const QString &path);
// The password on the file's first line. False, with the operator's text in *problem, when the
// file is refused or cannot be read.
bool read(const QString &path, QString *password, QString *problem);

} // namespace PasswordFile

#endif // PASSWORDFILE_H
