#ifndef ACCOUNTS_H
#define ACCOUNTS_H

#include <QString>

enum Account
{
    AccountNone = 0,
    AccountRoot = 1,
    AccountAdmin = 2,
    AccountGuest = 3
};

// The account that logged in; set by the login dialog, never changed after a successful login.
extern int loginAccount;

inline constexpr int kBuiltInAccountCount = 3;
// Account names in table order; the account number is the position plus 1.
extern const char *const builtInAccounts[kBuiltInAccountCount];

// MD5 of the Latin-1 text name + password + builtIn, as 32 lower-case hex characters
// (the stored form of admin_key and guest_key).
QString accountDigest(const QString &name, const QString &password, const QString &builtIn);

// The account number 1..3 on success, 0 otherwise. Reads the installation file and
// userconfig.ini at every call; an invalid installation lets nobody in.
int checkLogin(const QString &accountName, const QString &password);

// Stores the digest of newPassword for the logged-in admin or guest account; false when it could
// not be stored (the old password then stays in force). Root and nobody store nothing, which
// is no failure.
bool saveLoginPassword(const QString &newPassword);

#endif // ACCOUNTS_H
