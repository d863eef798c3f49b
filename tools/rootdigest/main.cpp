// Build helper: prints the hex PBKDF2-HMAC-SHA256 digest of root's password for installation.ini.
// The password comes as the first line of standard input, so that it never shows on a command line.
#include "rootdigest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: rootdigest SALT ITERATIONS < password\n");
        return 2;
    }
    char *end = nullptr;
    const long iterations = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || iterations <= 0 || iterations > 0x7fffffff) {
        std::fprintf(stderr, "rootdigest: ITERATIONS must be a positive number\n");
        return 2;
    }
    QByteArray password;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        password.append(buffer, int(n));
    // The password file holds one line; its line end is not part of the password.
    const int lineEnd = password.indexOf('\n');
    if (lineEnd >= 0)
        password.truncate(lineEnd);
    if (password.endsWith('\r'))
        password.chop(1);

    const QByteArray digest =
        rootPasswordDigest(password, QByteArray(argv[1], int(std::strlen(argv[1]))), int(iterations));
    if (digest.isEmpty()) {
        std::fprintf(stderr, "rootdigest: the key derivation failed\n");
        return 1;
    }
    std::printf("%s\n", digest.toHex().constData());
    return 0;
}
