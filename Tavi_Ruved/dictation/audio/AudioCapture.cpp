/*
 * Records from one audio device on the thread this object lives on. start opens a QAudioSource;
 * readAvailable fills a float buffer of kBufferFrames interleaved frames; process meters each full
 * buffer, converts it to little-endian 16-bit samples, appends them behind kHeaderRoom zero bytes
 * and passes the chunk to the PCM handler. Reaching the byte limit or an unrequested device stop
 * sets m_ended inside the device's callback and defers release to a queued call, since the source
 * cannot be deleted there. One mutex guards the recording between process and takeRecording.
 */
#include "Tavi_Ruved/dictation/audio/AudioCapture.h"

#include <QAudioSource>
#include <QtEndian>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Recording starts with room for a minute, so early appends do not reallocate.
constexpr qsizetype kInitialPcmCapacity = 60 * 24000 * 2;

// NoError and any value not listed fall through to the generic message.
QString describe(QAudio::Error error)
{
    switch (error) {
    case QAudio::OpenError: return u"The audio device could not be opened."_s;
    case QAudio::IOError: return u"The audio device could not be read."_s;
    case QAudio::UnderrunError: return u"The audio device stopped delivering sound."_s;
    case QAudio::FatalError: return u"The sound server is not available."_s;
    case QAudio::NoError: break;
    }
    return u"The audio device did not start."_s;
}

} // namespace

AudioCapture::AudioCapture(qint64 maxPcmBytes, Outlets outlets)
    : m_maxPcmBytes(maxPcmBytes),
      m_outlets(std::move(outlets))
{
}

AudioCapture::~AudioCapture()
{
    release();
}

QString AudioCapture::start(const QAudioDevice &device, const QAudioFormat &format)
{
    // Drops any previous source and its connections before the recording is reset for the new one.
    release();
    {
        std::lock_guard lock(m_pcmMutex);
        m_pcm = QByteArray();
        // E.g. a limit of 100000 bytes reserves 100044; a larger limit caps the first reservation
        // at 44 + 2880000.
        m_pcm.reserve(kHeaderRoom + std::min<qint64>(kInitialPcmCapacity, m_maxPcmBytes));
        m_pcm.fill('\0', kHeaderRoom);
    }
    m_capturedBytes = 0;
    m_converter.reset();
    m_meter.reset();
    m_channels = format.channelCount();
    m_rate = format.sampleRate();
    m_buffer.assign(std::size_t(kBufferFrames * m_channels), 0.0f);
    m_bufferedBytes = 0;
    // Sized from the converter's maximum output for one full buffer at the device rate, so that
    // process never writes past its end.
    m_converted.assign(std::size_t(PcmConverter::maxOutputSamples(kBufferFrames, m_rate)), 0);

    m_source = new QAudioSource(device, format, this);
    // One buffer's worth per fragment: the device is polled about as often as a
    // buffer fills, which keeps the delay to the transcription service short.
    m_source->setBufferSize(format.bytesForFrames(int(kBufferFrames)));
    m_io = m_source->start();
    // The reason is read before release deletes the source that holds the error.
    if (!m_io || m_source->error() != QAudio::NoError) {
        const QString reason = describe(m_source->error());
        release();
        return reason;
    }
    // Cleared only once the device is open, so readAvailable reads nothing before then.
    m_ended = false;
    connect(m_io, &QIODevice::readyRead, this, &AudioCapture::readAvailable);
    connect(m_source, &QAudioSource::stateChanged, this, &AudioCapture::onStateChanged);
    return {};
}

void AudioCapture::onStateChanged()
{
    // Stops that release causes never get here: it sets m_ended and disconnects first.
    if (m_ended || !m_source || m_source->state() != QAudio::StoppedState)
        return;
    // A stop we did not ask for: the stream failed under us.
    const QAudio::Error error = m_source->error();
    const QString reason = describe(error == QAudio::NoError ? QAudio::UnderrunError : error);
    // endLater rather than release: this runs in the source's own signal.
    endLater();
    if (m_outlets.lost)
        m_outlets.lost(reason);
}

void AudioCapture::finish()
{
    if (!m_ended) {
        readAvailable();
    }
    if (!m_ended && m_bufferedBytes > 0) {
        // Only whole frames count. E.g. stereo, 8 bytes a frame, 100 bytes buffered → 12 frames;
        // the last 4 bytes are dropped.
        const qsizetype frameBytes = qsizetype(sizeof(float)) * m_channels;
        process(m_bufferedBytes / frameBytes, false);
    }
    release();
}

void AudioCapture::close()
{
    release();
}

void AudioCapture::release()
{
    m_ended = true;
    m_bufferedBytes = 0;
    m_io = nullptr;
    // Qt 6.4's source runs this thread's pending events from inside its destructor, so
    // an end queued right behind this one (a stop behind the device check's finish) runs
    // in there; it must find no source left to stop and delete a second time.
    if (QAudioSource *source = std::exchange(m_source, nullptr)) {
        // Disconnecting first keeps the StoppedState from stop() out of onStateChanged.
        source->disconnect(this);
        source->stop();
        delete source;
    }
}

void AudioCapture::endLater()
{
    m_ended = true;
    QMetaObject::invokeMethod(
        this, [this] { release(); }, Qt::QueuedConnection);
}

void AudioCapture::setPcmHandler(std::shared_ptr<const AudioRecording::PcmHandler> handler)
{
    m_pcmHandler.store(std::move(handler));
}

QByteArray AudioCapture::takeRecording()
{
    std::lock_guard lock(m_pcmMutex);
    // Leaves m_pcm empty, so a second call returns nothing until the next start.
    return std::exchange(m_pcm, QByteArray());
}

void AudioCapture::readAvailable()
{
    const qsizetype bufferBytes = qsizetype(m_buffer.size() * sizeof(float));
    while (!m_ended && m_io) {
        char *free = reinterpret_cast<char *>(m_buffer.data()) + m_bufferedBytes;
        // Reads only into the free tail, so a buffer may fill over several reads and several
        // readyRead signals.
        const qint64 got = m_io->read(free, bufferBytes - m_bufferedBytes);
        if (got <= 0) {
            break;
        }
        m_bufferedBytes += got;
        // A partial buffer stays for the next read or for finish.
        if (m_bufferedBytes == bufferBytes) {
            process(kBufferFrames, true);
            m_bufferedBytes = 0;
        }
    }
}

void AudioCapture::process(qsizetype frames, bool metered)
{
    const float *samples = m_buffer.data();
    if (metered) {
        if (const auto reading = m_meter.update(samples, frames, m_channels, m_rate); reading && m_outlets.meter) {
            m_outlets.meter(*reading);
        }
    }
    const qsizetype count = m_converter.convert(samples, frames, m_channels, m_rate, m_converted.data());
    qToLittleEndian<qint16>(m_converted.data(), count, m_converted.data());
    qint64 bytes = count * qint64(sizeof(qint16));
    // E.g. limit 1000, 900 captured, 200 converted → only 100 are kept, and the total is exactly
    // the limit.
    const bool limitReached = m_capturedBytes + bytes >= m_maxPcmBytes;
    if (limitReached) {
        bytes = m_maxPcmBytes - m_capturedBytes;
    }
    const QByteArray chunk(reinterpret_cast<const char *>(m_converted.data()), bytes);
    {
        std::lock_guard lock(m_pcmMutex);
        m_pcm.append(chunk);
    }
    m_capturedBytes += bytes;
    // The loaded shared_ptr keeps the handler alive for this call even if setPcmHandler replaces
    // it meanwhile.
    if (const auto handler = m_pcmHandler.load(); handler && *handler) {
        (*handler)(chunk);
    }
    if (limitReached) {
        // endLater sets m_ended, which ends the read loop in readAvailable.
        endLater();
        if (m_outlets.limitReached) {
            m_outlets.limitReached();
        }
    }
}

} // namespace tavi
