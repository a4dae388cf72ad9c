// ctest-labels: run
// Signed packages: the signature check at open, the signer of the package
// writer, ozm-pkg-info's --trusted and provisioning a key in the simulated
// instrument.
#include "app/Log.h"
#include "install/Paths.h"
#include "pkg/CompositeFile.h"
#include "pkg/Pkg.h"
#include "pkg/SignatureVerifier.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/RecordingStubs.h"
#include "tests/support/SigningKeys.h"

#include "tools/pkgwriter/PackageSigner.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include <sys/stat.h>

// Readable failure messages.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Compared with the last line the installer prints when it refuses a package.
const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");
// Marks where the check begins in the log. The tests look up this line and compare from there on,
// so what is logged before it does not matter.
const QString verifying = QStringLiteral("Verifying .pkg integrity...");
// One text serves for changed bytes, an added volume and a signature by another key: in each of
// them the signature simply fails to verify, and the check cannot tell which it was.
const QString mismatch =
    QStringLiteral("Signature does not match: the package was changed or is not signed by a trusted key.");

// A user package whose four scripts succeed; post.sh leaves a file on the
// root file system.
PackageWriter userPackage()
{
    HeaderFields header;
    header.packageType = 2;
    PackageWriter writer;
    writer.addXml("<OZM_PKG/>");
    writer.addHeader(header);
    for (const char *name : {"pre.sh", "clean.sh", "format.sh", "post.sh"}) {
        ScriptPayloadFields script;
        script.name = QString::fromLatin1(name);
        // The script writes below OZM_SYSROOT, so the file lands in the simulated tree, and its
        // content later shows that post.sh really ran.
        script.script = qstrcmp(name, "post.sh") == 0
                            ? "#!/bin/sh\necho from the publisher > \"$OZM_SYSROOT/emmc/rootfs/signed.txt\"\n"
                            : "#!/bin/sh\nexit 0\n";
        ChunkPayload payload;
        EXPECT_TRUE(script.payload(payload));
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    return writer;
}

// A short write counts as failure. Empty bytes succeed and leave an empty file, which the cases
// with an empty key file or signature rely on.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Inverting the lowest bit is sure to change the byte, for example 0x41 to 0x40, and keeps the
// file size, so only the content can give the change away. A failed ASSERT leaves this helper but
// not its caller.
void flipByte(const QString &path, qint64 offset)
{
    QByteArray bytes = readAll(path);
    ASSERT_LT(offset, bytes.size()) << path.toStdString();
    bytes[int(offset)] = char(bytes[int(offset)] ^ 0x01);
    ASSERT_TRUE(writeAll(path, bytes));
}

// A key that is not Ed25519, for key files that must be refused.
QByteArray ecPublicKey(const QString &dir)
{
    const QString priv = dir + QStringLiteral("/ec.pem");
    // runOpenssl tells failure by a null array. isEmpty() would not do here: with -out the key
    // goes to the file and a successful run may print nothing.
    if (runOpenssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-out"),
                    priv})
            .isNull())
        return QByteArray();
    return runOpenssl({QStringLiteral("pkey"), QStringLiteral("-in"), priv, QStringLiteral("-pubout")});
}

// Two publishers' keys, made once for all tests of this file.
class SigningTest : public ::testing::Test
{
protected:
    // gtest calls this once for each suite that uses the fixture, so SignedRunTest, which inherits
    // it, gets a fresh pair of keys. The directory has to exist before the keys are made in it.
    static void SetUpTestSuite()
    {
        keyDir = new QTemporaryDir;
        publisher = new SigningKey(makeSigningKey(keyDir->path(), QStringLiteral("publisher")));
        other = new SigningKey(makeSigningKey(keyDir->path(), QStringLiteral("other")));
    }
    // Deleting keyDir also removes the directory with the key files, so this must wait until the
    // last test of the suite is over.
    static void TearDownTestSuite()
    {
        delete publisher;
        delete other;
        delete keyDir;
    }
    // A fatal failure in SetUp skips the test body, so no test goes on with keys that could not be
    // made. Taking the error text drops records left by an earlier test.
    void SetUp() override
    {
        ASSERT_TRUE(publisher->isValid() && other->isValid()) << "openssl cannot make Ed25519 keys";
        TakeErrorText();
    }
    // Also closes the log when a failed ASSERT has left a test before its own CloseLog.
    void TearDown() override { CloseLog(LogPause); }

    // Writes the package (split into volumes of volumeSize bytes unless 0)
    // and signs it with key; returns its volumes.
    static QStringList writeSigned(const QString &path, const SigningKey &key, qint64 volumeSize = 0)
    {
        // Signing comes after writing, since the signature covers the finished volumes; it is
        // stored beside them as path + ".sig". The returned list holds the volumes in order,
        // without the signature file.
        PackageWriter writer = userPackage();
        writer.setVolumeSize(volumeSize);
        QString error;
        EXPECT_TRUE(writer.write(path, &error)) << error.toStdString();
        EXPECT_TRUE(signPackage(path, key.privateKeyFile, &error)) << error.toStdString();
        return writer.writtenVolumes();
    }

    // Pointers, so that the keys are made when a suite starts and openssl is not run during static
    // initialisation.
    static QTemporaryDir *keyDir;
    static SigningKey *publisher;
    static SigningKey *other;
};

QTemporaryDir *SigningTest::keyDir = nullptr;
SigningKey *SigningTest::publisher = nullptr;
SigningKey *SigningTest::other = nullptr;

// What a package and the device's trusted keys look like for one case, and
// what open must make of it.
struct OpenCase
{
    const char *what;
    qint64 volumeSize;          // 0: one file
    // With "both" the other publisher's key stands first in the file, so the signature matches
    // only the second key.
    const char *trusted;        // "publisher", "other", "both"; null: rawKeys
    QByteArray rawKeys;         // the key file's text when trusted is null
    // Puts a directory where the key file should be.
    bool keyFileIsDirectory;
    // Called after signing and before open, so whatever it changes is not covered by the
    // signature.
    std::function<void(const QString &pkg, const QStringList &volumes)> damage;
    // The reason logged (%1 the package, %2 the key file); empty: accepted.
    QString reason;
};

TEST_F(SigningTest, OpenAcceptsOnlyAPackageSignedByATrustedKey)
{
    QTemporaryDir work;
    const QByteArray ecKey = ecPublicKey(work.path());
    ASSERT_FALSE(ecKey.isEmpty());
    const QByteArray pub = publisher->publicPem;
    const QString keyFileName = QStringLiteral("/etc/ozm-pkg-install/package-signing.pem");
    auto none = [](const QString &, const QStringList &) {};
    // Returns a damage function that flips the byte at offset 5 of one volume; -1 selects the
    // last. The index is captured by value because the inner lambda outlives this call.
    auto changeVolume = [](int index) {
        return [index](const QString &, const QStringList &volumes) {
            ASSERT_GT(volumes.size(), index);
            flipByte(index < 0 ? volumes.last() : volumes.at(index), 5);
        };
    };
    // Returns a damage function that brings the signature file to the given size. For 63 the last
    // byte is cut off; for 65 one 'x' follows the intact 64 bytes, so the length alone must lead
    // to the refusal.
    auto sigBytes = [](int size) {
        return [size](const QString &pkg, const QStringList &) {
            const QString sig = pkg + QStringLiteral(".sig");
            QByteArray bytes = readAll(sig);
            ASSERT_EQ(bytes.size(), 64);
            ASSERT_TRUE(writeAll(sig, size <= 64 ? bytes.left(size) : bytes + QByteArray(size - 64, 'x')));
        };
    };
    // Rows are filled in the order of OpenCase's members. Up to the pipe the key file is usable
    // and package or signature varies; after that the package is properly signed and the key file
    // is at fault.
    const OpenCase cases[] = {
        {"signed", 0, "publisher", {}, false, none, {}},
        {"signed split package", 100, "publisher", {}, false, none, {}},
        {"signed by the second of two trusted keys", 0, "both", {}, false, none, {}},
        {"byte changed in the digest", 0, "publisher", {}, false,
         [](const QString &pkg, const QStringList &) { flipByte(pkg, 3); }, mismatch},
        {"byte changed in the last byte", 0, "publisher", {}, false,
         [](const QString &pkg, const QStringList &) { flipByte(pkg, QFileInfo(pkg).size() - 1); }, mismatch},
        {"byte changed in the first volume", 100, "publisher", {}, false, changeVolume(0), mismatch},
        {"byte changed in a middle volume", 100, "publisher", {}, false, changeVolume(2), mismatch},
        {"byte changed in the last volume", 100, "publisher", {}, false, changeVolume(-1), mismatch},
        {"volume added after signing", 100, "publisher", {}, false,
         [](const QString &, const QStringList &volumes) {
             // Takes the next free number, 6 for a package of five volumes, so the new file
             // continues the series and is read as part of the package.
             ASSERT_TRUE(writeAll(PackageWriter::volumeName(volumes.first(), int(volumes.size()) + 1), "more"));
         },
         mismatch},
        {"no signature file", 0, "publisher", {}, false,
         [](const QString &pkg, const QStringList &) { ASSERT_TRUE(QFile::remove(pkg + QStringLiteral(".sig"))); },
         QStringLiteral("No signature file '%1.sig'.")},
        {"empty signature file", 0, "publisher", {}, false, sigBytes(0),
         QStringLiteral("Malformed signature file '%1.sig': 0 bytes, a signature has 64.")},
        {"truncated signature", 0, "publisher", {}, false, sigBytes(63),
         QStringLiteral("Malformed signature file '%1.sig': 63 bytes, a signature has 64.")},
        {"signature with bytes after it", 0, "publisher", {}, false, sigBytes(65),
         QStringLiteral("Malformed signature file '%1.sig': more than 64 bytes, a signature has 64.")},
        {"signed by another key", 0, "other", {}, false, none, mismatch},
        {"signature that is a pipe, which a read would wait on", 0, "publisher", {}, false,
         [](const QString &pkg, const QStringList &) {
             const QString sig = pkg + QStringLiteral(".sig");
             ASSERT_TRUE(QFile::remove(sig));
             // The pipe has no writer, so an ordinary blocking open for reading would hang the
             // test here.
             ASSERT_EQ(::mkfifo(QFile::encodeName(sig).constData(), 0600), 0);
         },
         QStringLiteral("Cannot read the signature file '%1.sig'.")},
        // The trusted-key file exists but is of no use: every package is
        // refused, also one that is properly signed.
        {"empty key file", 0, nullptr, QByteArray(""), false, none,
         QStringLiteral("Cannot use the trusted signing keys '%2': it holds no public key.")},
        {"garbled key", 0, nullptr, QByteArray(pub).replace(40, 8, "!!!!!!!!"), false, none,
         QStringLiteral("Cannot use the trusted signing keys '%2': key 1 is malformed.")},
        {"second key cut short", 0, nullptr, pub + other->publicPem.left(40), false, none,
         QStringLiteral("Cannot use the trusted signing keys '%2': key 2 is malformed.")},
        {"key that is not Ed25519", 0, nullptr, pub + ecKey, false, none,
         QStringLiteral("Cannot use the trusted signing keys '%2': key 2 is not an Ed25519 key.")},
        {"private key instead of the public one", 0, nullptr, pub + readAll(publisher->privateKeyFile), false, none,
         QStringLiteral("Cannot use the trusted signing keys '%2': block 2 is not a public key.")},
        {"key file that cannot be read", 0, nullptr, {}, true, none,
         QStringLiteral("Cannot use the trusted signing keys '%2': it cannot be opened.")},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedDevice device;
        // The paths are state of the whole process and must point to the new device before the
        // verifier and Pkg are made.
        Paths::initForSysroot(device.root());
        const QString keyFile = device.path(keyFileName);
        // A directory cannot be opened as a file even by root, whom missing read permission would
        // not stop, so the case also works when the tests run as root.
        if (c.keyFileIsDirectory) {
            ASSERT_TRUE(QDir().mkpath(keyFile));
        } else {
            // rawKeys is used only when trusted is null. The order of "both" matters: the other
            // key first, then the publisher's.
            const QByteArray keys = !c.trusted                          ? c.rawKeys
                                    : qstrcmp(c.trusted, "both") == 0   ? other->publicPem + pub
                                    : qstrcmp(c.trusted, "other") == 0 ? other->publicPem
                                                                        : pub;
            ASSERT_TRUE(writeAll(keyFile, keys));
        }
        // Each row must have the check switched on, also those with an empty or unusable key file;
        // otherwise a refusal or an acceptance would say nothing about it.
        ASSERT_TRUE(SignatureVerifier::isProvisioned(Paths::get().signingKeyFile));
        const QString pkgPath = device.path(QStringLiteral("/update.pkg"));
        // The publisher signs in each case. "Signed by another key" therefore comes from trusting
        // only the other key, not from a different signature.
        const QStringList volumes = writeSigned(pkgPath, *publisher, c.volumeSize);
        if (c.volumeSize) {
            // With four volumes or more, index 2 is truly a middle one, neither the first nor the
            // last.
            ASSERT_GE(volumes.size(), 4);
        }
        c.damage(pkgPath, volumes);

        SignatureVerifier verifier(Paths::get().signingKeyFile, pkgPath);
        Pkg pkg(1, nullptr);
        const bool opened = pkg.open(pkgPath, QStringLiteral("001_error.log"), verifier, true);
        const QStringList log = device.logMessages();
        // The line is expected for accepted and refused packages alike. indexOf gives -1 when it
        // is missing, which must stop the case before the index is used.
        const int at = log.indexOf(verifying);
        ASSERT_GE(at, 0) << log.join(QLatin1Char('\n')).toStdString();
        if (c.reason.isEmpty()) {
            EXPECT_TRUE(opened);
            EXPECT_EQ(log.value(at + 1), QStringLiteral("OK."));
            EXPECT_TRUE(TakeErrorText().isEmpty());
            // CompositeFile presents the volumes as one file, so for a split package the size is
            // their sum. Both byte counts of the verifier must equal it: no volume may be left out
            // of the check.
            CompositeFile whole;
            whole.setFileName(pkgPath);
            ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
            EXPECT_EQ(verifier.bytesVerified(), whole.size());
            EXPECT_EQ(verifier.bytesToVerify(whole), whole.size());
        } else {
            EXPECT_FALSE(opened);
            // arg() fills the lowest-numbered marker present, so a single argument also works for
            // a text with only "%2". The mismatch text has no marker and comes back unchanged.
            const QString reason = c.reason.contains(QLatin1String("%2")) ? c.reason.arg(keyFile) : c.reason.arg(pkgPath);
            // The reason, then the refusal; nothing after it.
            EXPECT_EQ(log.mid(at), (QStringList{verifying, QStringLiteral("    ") + reason, QStringLiteral("FAILED.")}))
                << log.join(QLatin1Char('\n')).toStdString();
            // The verifier keeps the bare reason; the four spaces in front belong to the log line.
            EXPECT_EQ(verifier.failure(), reason);
            // The error record is the same for all reasons. Which one it was can be read only from
            // the log or from failure().
            EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [401]: .pkg file verify failed.\n"));
        }
        // The log lies in this device's tree, so it is closed before the device goes out of scope
        // and the next case opens its own.
        CloseLog(LogPause);
    }
}

// Existence alone decides, not whether the file can be used. A broken key file thus leads to
// refused packages, as the cases above show, and does not quietly switch the check off.
TEST_F(SigningTest, AnythingAtTheKeyFileNameTurnsTheCheckOn)
{
    QTemporaryDir dir;
    const QString name = dir.path() + QStringLiteral("/package-signing.pem");
    EXPECT_FALSE(SignatureVerifier::isProvisioned(name));
    // A dangling link is a key file that cannot be read, not a missing one.
    ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/gone.pem"), name));
    // QFileInfo::exists() follows links and would answer false here, so the check has to look at
    // the name itself.
    EXPECT_TRUE(SignatureVerifier::isProvisioned(name));
    ASSERT_TRUE(QFile::remove(name));
    // An empty file holds no key and still counts as provisioned.
    ASSERT_TRUE(writeAll(name, ""));
    EXPECT_TRUE(SignatureVerifier::isProvisioned(name));
}

// The formats are those of the stock openssl command line, both ways; Ed25519
// is deterministic, so the signer's file is the very bytes openssl writes.
TEST_F(SigningTest, SignaturesMatchTheOpensslCommandLine)
{
    for (qint64 volumeSize : {qint64(0), qint64(128)}) {
        SCOPED_TRACE(volumeSize);
        QTemporaryDir dir;
        const QString pkgPath = dir.path() + QStringLiteral("/update.pkg");
        const QStringList volumes = writeSigned(pkgPath, *publisher, volumeSize);
        // The signed content is the volumes joined in order, without separators. The digest is
        // taken over that, so a split package is hashed just like a single file with the same
        // bytes.
        QByteArray logical;
        for (const QString &volume : volumes)
            logical += readAll(volume);
        const QString digestFile = dir.path() + QStringLiteral("/digest");
        // The raw digest is wanted, 32 bytes and not 64 hex digits, because those 32 bytes are the
        // message that Ed25519 signs.
        ASSERT_TRUE(writeAll(digestFile,
                             runOpenssl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-binary")},
                                        logical)));
        // Guards against a failed openssl run, whose null result writeAll would store as an empty
        // file without complaint.
        ASSERT_EQ(QFileInfo(digestFile).size(), 32);

        // The builder's signature verifies with openssl pkeyutl.
        const QString sig = pkgPath + QStringLiteral(".sig");
        EXPECT_FALSE(runOpenssl({QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                                 QStringLiteral("-inkey"), publisher->publicKeyFile, QStringLiteral("-rawin"),
                                 QStringLiteral("-in"), digestFile, QStringLiteral("-sigfile"), sig})
                         .isNull());
        // The counter-check: the same command with the other public key has to fail, which shows
        // that the success above depends on the key.
        EXPECT_TRUE(runOpenssl({QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                                QStringLiteral("-inkey"), other->publicKeyFile, QStringLiteral("-rawin"),
                                QStringLiteral("-in"), digestFile, QStringLiteral("-sigfile"), sig})
                        .isNull());

        // A signature made with the command line verifies in the installer.
        const QByteArray cliSignature =
            runOpenssl({QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"),
                        publisher->privateKeyFile, QStringLiteral("-rawin"), QStringLiteral("-in"), digestFile});
        ASSERT_EQ(cliSignature.size(), 64);
        EXPECT_EQ(cliSignature, readAll(sig));
        // Even if the comparison above failed, the installer's verifier now reads the bytes made
        // by openssl.
        ASSERT_TRUE(writeAll(sig, cliSignature));
        CompositeFile pkg;
        pkg.setFileName(pkgPath);
        ASSERT_TRUE(pkg.open(QIODevice::ReadOnly));
        // The verifier is used directly, without Pkg, and the publisher's public key file serves
        // as the trusted-key file. The package must already be open.
        SignatureVerifier verifier(publisher->publicKeyFile, pkgPath);
        EXPECT_TRUE(verifier.verify(pkg)) << verifier.failure().toStdString();
    }
}

TEST_F(SigningTest, SignerRefusesKeysItCannotUseAndLeavesNoSignature)
{
    QTemporaryDir dir;
    const QString pkgPath = dir.path() + QStringLiteral("/update.pkg");
    // The package is written but not signed, so a .sig found later could only come from a refused
    // attempt.
    ASSERT_TRUE(userPackage().write(pkgPath));
    const QString encrypted = dir.path() + QStringLiteral("/encrypted.pem");
    // A sound Ed25519 key apart from its encryption, so the encryption is the only ground for
    // refusing it.
    ASSERT_FALSE(runOpenssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                             QStringLiteral("-aes256"), QStringLiteral("-pass"), QStringLiteral("pass:secret"),
                             QStringLiteral("-out"), encrypted})
                     .isNull());
    // Must be the same name that ecPublicKey uses for the private key.
    const QString ec = dir.path() + QStringLiteral("/ec.pem");
    ASSERT_FALSE(ecPublicKey(dir.path()).isEmpty()); // leaves the private EC key in ec.pem
    struct Case
    {
        const char *what;
        QString package;
        QString key;
        QString error;
    };
    // An encrypted key and a public key give the same error, since neither can be read as a plain
    // private key. The EC key is readable and fails on its type. In the last row the key is good
    // and only the package is missing.
    const Case cases[] = {
        {"encrypted key: refused, not prompted for", pkgPath, encrypted,
         QStringLiteral("the signing key %1 is not an unencrypted PEM private key").arg(encrypted)},
        {"public key", pkgPath, publisher->publicKeyFile,
         QStringLiteral("the signing key %1 is not an unencrypted PEM private key").arg(publisher->publicKeyFile)},
        {"EC key", pkgPath, ec, QStringLiteral("the signing key %1 is not an Ed25519 key").arg(ec)},
        {"missing key", pkgPath, dir.path() + QStringLiteral("/none.pem"),
         QStringLiteral("cannot open the signing key %1").arg(dir.path() + QStringLiteral("/none.pem"))},
        {"missing package", dir.path() + QStringLiteral("/none.pkg"), publisher->privateKeyFile,
         QStringLiteral("cannot open the package %1").arg(dir.path() + QStringLiteral("/none.pkg"))},
    };
    for (const Case &c : cases) {
        // A new string for each case, so that a message from the case before cannot satisfy the
        // comparison.
        QString error;
        EXPECT_FALSE(signPackage(c.package, c.key, &error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // Holds for the missing package too: no signature may appear beside a package that does
        // not exist.
        EXPECT_FALSE(QFileInfo::exists(c.package + QStringLiteral(".sig"))) << c.what;
    }
}

// Runs of the real installer on a device that holds the publisher's key.
class SignedRunTest : public SigningTest
{
protected:
    // Runs the installer as a process of its own. The recording stubs stand in front in its PATH,
    // which is what lets mountCalls tell afterwards what was mounted.
    static RunResult install(const SimulatedDevice &device, const QString &pkg)
    {
        RunOptions options;
        options.args = {QStringLiteral("-p"), pkg};
        options.pathPrefix = {recordingMountStubs(device)};
        return runInstaller(device, options);
    }
};

TEST_F(SignedRunTest, RefusedPackagesStopAtOpenWithTheirReason)
{
    struct Case
    {
        const char *what;
        qint64 volumeSize;
        QByteArray keys; // empty: the publisher's key
        std::function<void(const QString &pkg, const QStringList &volumes)> damage;
        QString reason;
    };
    // A smaller choice of the damages tried on Pkg::open, here to see that the whole program stops
    // there and leaves the device as it was.
    const Case cases[] = {
        {"byte changed in the second volume", 100, {},
         [](const QString &, const QStringList &volumes) { flipByte(volumes.at(1), 10); }, mismatch},
        {"no signature file", 0, {},
         [](const QString &pkg, const QStringList &) { QFile::remove(pkg + QStringLiteral(".sig")); },
         QStringLiteral("No signature file '%1.sig'.")},
        {"truncated signature", 0, {},
         [](const QString &pkg, const QStringList &) {
             const QString sig = pkg + QStringLiteral(".sig");
             // Half of the signature remains, 32 of 64 bytes, and the message must name that
             // number.
             writeAll(sig, readAll(sig).left(32));
         },
         QStringLiteral("Malformed signature file '%1.sig': 32 bytes, a signature has 64.")},
        {"signed by another key", 0, other->publicPem, [](const QString &, const QStringList &) {}, mismatch},
        {"malformed trusted-key file", 0, "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n",
         [](const QString &, const QStringList &) {},
         QStringLiteral("Cannot use the trusted signing keys '%2': key 1 is malformed.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim::Options options;
        // The keys are part of the device before the installer starts; an empty entry in the table
        // stands for the publisher's key.
        options.signingKeys = c.keys.isEmpty() ? publisher->publicPem : c.keys;
        SimulatedDevice device(options);
        ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
        const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
        const QStringList volumes = writeSigned(pkg, *publisher, c.volumeSize);
        c.damage(pkg, volumes);
        // Summed after the damage, over the volumes only. The .sig file is not one of them, so it
        // must not appear in the byte count.
        qint64 size = 0;
        for (const QString &volume : volumes)
            size += QFileInfo(volume).size();

        const RunResult r = install(device, pkg);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
        EXPECT_EQ(r.lines.last(), failureText);
        // Only the early total from the file size: the package was never counted.
        EXPECT_EQ(byteCountLines(r), QStringList{QStringLiteral("Byte count is %1").arg(size)});
        // The key file's path is worked out from this device's root: the installer sets up its
        // paths in its own process, and those of this process were not set for this device.
        const QString reason = c.reason.contains(QLatin1String("%2"))
                                   ? c.reason.arg(Sim::signingKeyFile(device.root()))
                                   : c.reason.arg(pkg);
        // A refused run keeps the name 001_error.log, while a successful one ends up as
        // 001_success.log.
        const QStringList log = device.logMessages(QStringLiteral("001_error.log"));
        const int at = log.indexOf(verifying);
        ASSERT_GE(at, 0) << log.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(log.mid(at), (QStringList{verifying, QStringLiteral("    ") + reason, QStringLiteral("FAILED.")}));
        // Nothing was mounted, nothing written, no script unpacked.
        EXPECT_EQ(mountCalls(device), QByteArray());
        EXPECT_EQ(writtenOnPartitions(device), QStringList());
        EXPECT_FALSE(QFileInfo::exists(device.path(QStringLiteral("/tmp/script"))));
    }
}

TEST_F(SignedRunTest, SignedPackageInstallsAndUnprovisionedDeviceIsUnchanged)
{
    struct Case
    {
        const char *what;
        bool provisioned;
        bool signedPackage;
        qint64 volumeSize;
    };
    // Four ways to an accepted package. The checks below are the same for all of them, so a device
    // without a key must behave just like one that has verified the signature.
    const Case cases[] = {
        {"signed package, key provisioned", true, true, 0},
        {"signed split package, key provisioned", true, true, 300},
        {"unsigned package, no key", false, false, 0},
        {"signed package, no key: the signature is not looked at", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sim::Options options;
        // Without signingKeys the device gets no key, which leaves the signature check off.
        if (c.provisioned)
            options.signingKeys = publisher->publicPem;
        SimulatedDevice device(options);
        const QString pkg = device.path(QStringLiteral("/update.pkg"));
        PackageWriter writer = userPackage();
        writer.setVolumeSize(c.volumeSize);
        QString error;
        ASSERT_TRUE(writer.write(pkg, &error)) << error.toStdString();
        if (c.volumeSize) {
            // Makes sure that a volume size of 300 really splits this package.
            ASSERT_GE(writer.writtenVolumes().size(), 2);
        }
        if (c.signedPackage) {
            ASSERT_TRUE(signPackage(pkg, publisher->privateKeyFile, &error)) << error.toStdString();
        }

        const RunResult r = install(device, pkg);
        ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
        EXPECT_EQ(r.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
            << device.logMessages(device.logFiles().value(0)).join(QLatin1Char('\n')).toStdString();
        // Exactly one log may remain, and under the success name; a leftover error log would fail
        // here.
        ASSERT_EQ(device.logFiles(), QStringList{QStringLiteral("001_success.log")});
        const QStringList log = device.logMessages(QStringLiteral("001_success.log"));
        // Entries 1 to 3 follow the first log line. They are the same without a key, so "OK."
        // alone does not prove that a signature was checked, only that this step passed before the
        // header was looked for.
        EXPECT_EQ(log.mid(1, 3), (QStringList{verifying, QStringLiteral("OK."), QStringLiteral("Searching for header chunk...")}))
            << log.join(QLatin1Char('\n')).toStdString();
        // The line comes from post.sh, the last of the four scripts, and echo adds the newline.
        EXPECT_EQ(device.readFile(QStringLiteral("/emmc/rootfs/signed.txt")), QByteArray("from the publisher\n"));
        // The same stubs see the partitions mounted for writing.
        EXPECT_TRUE(mountCalls(device).contains("mount -w " + device.path(QStringLiteral("/emmc/rootfs")).toUtf8()))
            << mountCalls(device).toStdString();
    }
}

// A tool still running after 30 seconds is killed and reported as CrashExit. exitCode is then left
// alone, so callers check the returned status first and start from -1. Streams passed as null are
// not read.
QProcess::ExitStatus runTool(const QString &tool, const QStringList &args, int *exitCode, QByteArray *out = nullptr,
                             QByteArray *err = nullptr)
{
    QProcess process;
    startBuilt(process, toolPath(tool), args);
    if (!process.waitForFinished(30000)) {
        process.kill();
        // Waits for the killed process to end, so that it is not still running when the QProcess
        // is destroyed.
        process.waitForFinished();
        return QProcess::CrashExit;
    }
    *exitCode = process.exitCode();
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    return process.exitStatus();
}

// The whole way of a release: the builder signs a split package, openssl
// checks the signature over the volumes in order, the simulated instrument
// is given the public key by its tool and the installer installs the package.
TEST_F(SignedRunTest, PackageSignedByTheBuilderInstallsOnAProvisionedDevice)
{
    SimulatedDevice device;
    int code = -1;
    // The device was made without a key; the tool adds it to the existing tree.
    ASSERT_EQ(runTool(QStringLiteral("ozm-sim-instrument"),
                      {device.root(), QStringLiteral("--signing-key"), publisher->publicKeyFile}, &code),
              QProcess::NormalExit);
    ASSERT_EQ(code, 0);

    const QString src = device.path(QStringLiteral("/release"));
    ASSERT_TRUE(QDir().mkpath(src));
    // Collects one SCRIPT element for each file. The sources are bare names, and the files lie
    // beside update.xml in the same directory.
    QByteArray entries;
    for (const char *name : {"pre.sh", "clean.sh", "format.sh", "post.sh"}) {
        const QByteArray body = qstrcmp(name, "post.sh") == 0
                                    ? "#!/bin/sh\necho built > \"$OZM_SYSROOT/emmc/rootfs/built.txt\"\n"
                                    : "#!/bin/sh\nexit 0\n";
        ASSERT_TRUE(writeAll(src + QLatin1Char('/') + QLatin1String(name), body));
        entries += "  <SCRIPT SOURCE=\"" + QByteArray(name) + "\"/>\n";
    }
    const QString description = src + QStringLiteral("/update.xml");
    ASSERT_TRUE(writeAll(description, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OZM_PKG>\n"
                                      "  <HEADER TYPE=\"user\" DESC=\"signed\"><MACH_ID ID=\"7\"/></HEADER>\n"
                                      + entries + "</OZM_PKG>\n"));
    const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    QByteArray out;
    QByteArray err;
    ASSERT_EQ(runTool(QStringLiteral("ozm-pkg-build"),
                      {description, QStringLiteral("-o"), pkg, QStringLiteral("--volume-size"), QStringLiteral("256"),
                       QStringLiteral("--sign-key"), publisher->privateKeyFile},
                      &code, &out, &err),
              QProcess::NormalExit);
    // Stops with the builder's own message; without a package the steps below would fail for
    // misleading reasons.
    ASSERT_EQ(code, 0) << err.toStdString();
    // The builder prints the path of each volume on a line of its own. The list is used in that
    // order to join the volumes, and the empty part after the last newline is dropped.
    const QStringList volumes = QString::fromLocal8Bit(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One volume would not show that the signature spans the volumes.
    ASSERT_GE(volumes.size(), 2) << out.toStdString();

    QByteArray logical;
    for (const QString &volume : volumes)
        logical += readAll(volume);
    const QString digestFile = device.path(QStringLiteral("/release/update.digest"));
    ASSERT_TRUE(writeAll(digestFile, runOpenssl({QStringLiteral("dgst"), QStringLiteral("-sha256"),
                                                 QStringLiteral("-binary")},
                                                logical)));
    // openssl confirms the signature independently of the installer's code, so a mistake shared by
    // signer and verifier would show here.
    EXPECT_FALSE(runOpenssl({QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                             QStringLiteral("-inkey"), publisher->publicKeyFile, QStringLiteral("-rawin"),
                             QStringLiteral("-in"), digestFile, QStringLiteral("-sigfile"), pkg + QStringLiteral(".sig")})
                     .isNull());

    const RunResult r = install(device, pkg);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_EQ(r.lines.last(), QStringLiteral("Would show OK on the matrix controller here."))
        << device.logMessages(device.logFiles().value(0)).join(QLatin1Char('\n')).toStdString();
    // Written by post.sh from the built package, which shows that the scripts named in the XML
    // were packed and run.
    EXPECT_EQ(device.readFile(QStringLiteral("/emmc/rootfs/built.txt")), QByteArray("built\n"));
}

TEST_F(SigningTest, SimulatedInstrumentProvisionsPublicKeysOnly)
{
    QTemporaryDir dir;
    int code = -1;
    ASSERT_EQ(runTool(QStringLiteral("ozm-sim-instrument"),
                      {dir.path(), QStringLiteral("--signing-key"), publisher->publicKeyFile,
                       QStringLiteral("--signing-key"), other->publicKeyFile},
                      &code),
              QProcess::NormalExit);
    EXPECT_EQ(code, 0);
    // The key file is the given files joined in the order of the options, byte for byte. This is
    // the form with several keys that the verifier reads.
    EXPECT_EQ(readAll(Sim::signingKeyFile(dir.path())), publisher->publicPem + other->publicPem);

    // A separate directory, so that the key file provisioned above cannot be mistaken for one
    // written by the refused run.
    QTemporaryDir refused;
    QByteArray err;
    ASSERT_EQ(runTool(QStringLiteral("ozm-sim-instrument"),
                      {refused.path(), QStringLiteral("--signing-key"), publisher->privateKeyFile}, &code, nullptr, &err),
              QProcess::NormalExit);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(err.contains("not a PEM public key")) << err.toStdString();
    // The refusal must leave no file behind: a private key does not belong on the device, and
    // anything at that name would switch the check on.
    EXPECT_FALSE(QFileInfo::exists(Sim::signingKeyFile(refused.path())));
}

TEST_F(SigningTest, PkgInfoReportsTheSignatureAgainstTrustedKeys)
{
    QTemporaryDir dir;
    const QString pkg = dir.path() + QStringLiteral("/update.pkg");
    // Split into volumes of 100 bytes so that there is a second one, update.pkg.002, to change at
    // the end.
    writeSigned(pkg, *publisher, 100);
    struct Case
    {
        const char *what;
        QStringList args;
        int exitCode;
        QString outLine; // a line of standard output, or of standard error when exitCode != 0
    };
    // In the row without a key file, --trusted takes the package path as its value, so no package
    // is left and the tool answers with its usage and code 3. A failed check or an unusable key
    // file gives 1.
    const Case cases[] = {
        {"valid", {QStringLiteral("--trusted"), publisher->publicKeyFile, pkg}, 0,
         QStringLiteral("Signature: %1.sig: valid, by a trusted key").arg(pkg)},
        {"other key", {QStringLiteral("--trusted"), other->publicKeyFile, pkg}, 1,
         QStringLiteral("ozm-pkg-info: %1: %2").arg(pkg, mismatch)},
        {"no key file", {QStringLiteral("--trusted"), dir.path() + QStringLiteral("/none.pem"), pkg}, 1,
         QStringLiteral("ozm-pkg-info: %1: Cannot use the trusted signing keys '%2/none.pem': it cannot be opened.")
             .arg(pkg, dir.path())},
        {"key file missing from the command", {QStringLiteral("--trusted"), pkg}, 3,
         QStringLiteral("usage: ozm-pkg-info [--list | --json] [--trusted KEYS.pem] PACKAGE")},
        {"without --trusted the signature is not looked at", {pkg}, 0,
         QStringLiteral("The installer accepts this package.")},
    };
    for (const Case &c : cases) {
        int code = -1;
        QByteArray out;
        QByteArray err;
        ASSERT_EQ(runTool(QStringLiteral("ozm-pkg-info"), c.args, &code, &out, &err), QProcess::NormalExit) << c.what;
        EXPECT_EQ(code, c.exitCode) << c.what << out.toStdString() << err.toStdString();
        // Results are looked for on standard output and failures on standard error, chosen by the
        // expected exit code.
        const QStringList lines = QString::fromLocal8Bit(c.exitCode ? err : out).split(QLatin1Char('\n'));
        EXPECT_TRUE(lines.contains(c.outLine)) << c.what << "\n" << (out + err).toStdString();
    }
    // A changed package is reported as not valid in the description too.
    flipByte(pkg + QStringLiteral(".002"), 0);
    // The change above stays in the package, so this check has to come after the table.
    int code = -1;
    QByteArray out;
    ASSERT_EQ(runTool(QStringLiteral("ozm-pkg-info"), {QStringLiteral("--trusted"), publisher->publicKeyFile, pkg},
                      &code, &out),
              QProcess::NormalExit);
    EXPECT_EQ(code, 1);
    // The description still goes to standard output although the exit code is 1, so this line is
    // looked for in out, unlike the errors in the table.
    EXPECT_TRUE(QString::fromLocal8Bit(out).split(QLatin1Char('\n')).contains(QStringLiteral("Signature: NOT VALID: ") + mismatch))
        << out.toStdString();
}

} // namespace
