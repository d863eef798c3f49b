#ifndef SECURECOMPARE_H
#define SECURECOMPARE_H

#include <QByteArray>

// Takes the same time wherever the first difference lies, so a digest cannot be guessed byte by byte.
inline bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

#endif // SECURECOMPARE_H
