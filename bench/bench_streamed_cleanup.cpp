// The streamed clean-up decodes each byte of a reply once, however the reply is cut
// into network reads, so the cost of a reply grows linearly with its length. The
// complexity fit reports that; a 50 KB reply is the size of a long dictation's text.
#include "Tavi_Ruved/dictation/backend/StreamedTextDecoder.h"

#include <QByteArray>
#include <QString>

#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype kLongReplyBytes = 50 * 1024;

// Mostly ASCII with two-, three- and four-byte characters, as a cleaned text in a
// European language with the odd symbol and emoji looks.
QByteArray replyOf(qsizetype size)
{
    const QByteArray sentence = QStringLiteral(u"Grüße aus Zürich: the café costs 5 € — à bientôt 😀. ").toUtf8();
    QByteArray reply;
    reply.reserve(size + sentence.size());
    while (reply.size() < size)
        reply += sentence;
    reply.truncate(size); // may cut the last character in half, as a live stream can
    return reply;
}

void decodeInReadsOf(benchmark::State &state, qsizetype readBytes)
{
    const QByteArray reply = replyOf(state.range(0));
    for (auto _ : state) {
        tavi::StreamedTextDecoder decoder;
        for (qsizetype at = 0; at < reply.size(); at += readBytes)
            decoder.feed(QByteArrayView(reply).sliced(at, qMin(readBytes, reply.size() - at)));
        benchmark::DoNotOptimize(decoder.text().size());
    }
    state.SetBytesProcessed(state.iterations() * reply.size());
    state.SetComplexityN(state.range(0));
}

// The worst case: every byte arrives on its own.
void BM_StreamedCleanup_ByteByByte(benchmark::State &state)
{
    decodeInReadsOf(state, 1);
}

// A loopback or LAN stream: a few small reads of a few dozen bytes each.
void BM_StreamedCleanup_SmallReads(benchmark::State &state)
{
    decodeInReadsOf(state, 48);
}

} // namespace

BENCHMARK(BM_StreamedCleanup_ByteByByte)->RangeMultiplier(2)->Range(1024, kLongReplyBytes)->Complexity(benchmark::oN);
BENCHMARK(BM_StreamedCleanup_SmallReads)->RangeMultiplier(2)->Range(1024, kLongReplyBytes)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
