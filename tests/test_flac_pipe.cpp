// ctest-labels: threads
#include "pkg/FlacPipe.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <chrono>
#include <future>
#include <thread>

namespace {

// Bytes that show where they came from: a shift or a lost piece changes them.
QByteArray pattern(qint64 n)
{
    QByteArray data(int(n), Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        data[int(i)] = char((i * 31 + i / 251) & 0xff);
    return data;
}

// The ring is small so that a stream of any length keeps the same memory:
// a stream several times its size passes through it whole and in order, in
// pieces that wrap around its end at every offset.
TEST(FlacPipeInput, StreamLongerThanTheRingArrivesWholeAndInOrder)
{
    const QByteArray sent = pattern(3 * qint64(FlacPipe::inputRingSize) + 12345);
    FlacPipe pipe;
    std::thread feeder([&] {
        const qint64 piece = 65537;
        bool ok = true;
        for (qint64 at = 0; ok && at < sent.size(); at += piece)
            ok = pipe.feed(sent.constData() + at, qMin<qint64>(piece, sent.size() - at));
        EXPECT_TRUE(ok);
        pipe.closeInput();
    });
    QByteArray received;
    char buffer[40000];
    qint64 n = 0;
    while ((n = pipe.take(buffer, sizeof buffer)) > 0)
        received.append(buffer, int(n));
    feeder.join();
    EXPECT_EQ(n, 0);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// With nobody taking, the feeder holds at most the ring: it waits for space
// rather than keeping more, and gives up when the pipe fails.
TEST(FlacPipeInput, FeederWaitsAtAFullRingAndEndsWhenThePipeFails)
{
    const QByteArray sent = pattern(qint64(FlacPipe::inputRingSize) + 1);
    FlacPipe pipe;
    std::future<bool> fed = std::async(std::launch::async, [&] { return pipe.feed(sent.constData(), sent.size()); });
    EXPECT_EQ(fed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    pipe.fail();
    ASSERT_EQ(fed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(fed.get());
    char byte;
    EXPECT_EQ(pipe.take(&byte, 1), -1);
}

} // namespace
