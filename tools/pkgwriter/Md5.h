#pragma once

#include <QByteArray>
#include <QtGlobal>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// An MD5 taken with OpenSSL, about a tenth faster than QCryptographicHash's:
// the builder hashes every source byte and every package byte once, and on
// a large compressed entry those digests are a seventh of its work.
class Md5
{
public:
    Md5();
    ~Md5();

    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;

    void addData(const char *data, qint64 n);
    // The digest of everything added so far; adding more afterwards goes on
    // from there.
    QByteArray result() const;

private:
    EVP_MD_CTX *m_context;
};
