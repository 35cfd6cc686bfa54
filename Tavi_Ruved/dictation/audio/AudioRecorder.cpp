#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"

#include "Tavi_Ruved/dictation/audio/AudioCapture.h"
#include "Tavi_Ruved/services/AudioRecorderError.h"
#include "platform/core/EventLog.h"
#include "platform/core/WaitWhile.h"
#include "platform/desktop/MicrophoneList.h"

#include <QAudioDevice>
#include <QCollator>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>
#include <QtEndian>

#include <QCoroFuture>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

using namespace Qt::StringLiterals;

namespace tavi {

static_assert(AudioRecorder::kWavHeaderBytes == AudioCapture::kHeaderRoom);

namespace {

Q_LOGGING_CATEGORY(lcRecorder, "tavi.dictation.audio")

// A start that a discard overtook: nothing records, and whoever discarded knows why.
AudioRecorderError calledOff()
{
    return AudioRecorderError::couldNotStart(u"The recording was called off."_s);
}

// Runs `work` on the thread of `context` and lets the caller await its result.
template<typename Work>
QFuture<std::invoke_result_t<Work>> runOn(QObject *context, Work work)
{
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    promise->start();
    QFuture<Result> future = promise->future();
    QMetaObject::invokeMethod(
        context,
        [promise, work = std::move(work)]() mutable {
            promise->addResult(work());
            promise->finish();
        },
        Qt::QueuedConnection);
    return future;
}

// A QThread destroyed while it runs ends the process: a thread given up on deletes
// itself once it ends.
void deleteWhenEnded(QThread *thread)
{
    thread->setParent(nullptr);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        thread->deleteLater();
}

} // namespace

// The audio thread's news goes to the recorder through here, marked with the session
// it captured for. A capture given up on is cut off, so that what it says once its
// device answers reaches neither a later recording nor a recorder that is gone.
struct AudioRecorder::Outlet {
    explicit Outlet(AudioRecorder *recorder) : m_recorder(recorder) {}

    // Audio thread.
    template<typename Deliver>
    void post(Deliver deliver)
    {
        std::lock_guard lock(m_mutex);
        if (!m_recorder)
            return;
        QMetaObject::invokeMethod(
            m_recorder,
            [recorder = m_recorder, session = session.load(), deliver = std::move(deliver)] {
                if (session == recorder->m_session)
                    deliver(*recorder);
            },
            Qt::QueuedConnection);
    }

    void cutOff()
    {
        std::lock_guard lock(m_mutex);
        m_recorder = nullptr;
    }

    // The session the audio thread captures for, read there when it reports.
    std::atomic<quint64> session = 0;

private:
    std::mutex m_mutex;
    AudioRecorder *m_recorder;
};

AudioRecorder::AudioRecorder(std::shared_ptr<desktop::MicrophoneList> microphones,
                             std::chrono::milliseconds maxRecordingDuration,
                             std::chrono::milliseconds deviceCheckInterval, std::chrono::milliseconds audioThreadWait,
                             std::function<void()> beforeOpen, QObject *parent)
    : AudioRecording(parent),
      m_microphones(std::move(microphones)),
      // Whole samples, at least one.
      m_maxPcmBytes(std::max<qint64>(2, (maxRecordingDuration.count() * kBytesPerSecond / 1000) & ~qint64(1))),
      m_audioThreadWait(audioThreadWait),
      m_beforeOpen(std::move(beforeOpen)),
      m_deviceCheck(new QTimer(this))
{
    qRegisterMetaType<AudioMeterSample>();
    makeCapture();
    m_deviceCheck->setInterval(deviceCheckInterval);
    connect(m_deviceCheck, &QTimer::timeout, this, &AudioRecorder::endCaptureIfDeviceGone);
}

AudioRecorder::~AudioRecorder()
{
    ++m_session;
    if (!waitForCapture(&AudioCapture::close)) {
        abandonCapture();
        return;
    }
    m_thread->quit();
    if (!m_thread->wait(QDeadlineTimer(m_audioThreadWait))) {
        // The capture may be gone with the thread's end by now: only the outlet is cut.
        m_outlet->cutOff();
        deleteWhenEnded(m_thread);
    }
}

void AudioRecorder::makeCapture()
{
    auto outlet = std::make_shared<Outlet>(this);
    AudioCapture::Outlets outlets;
    outlets.meter = [outlet](const AudioMeterSample &sample) {
        outlet->post([sample](AudioRecorder &recorder) { Q_EMIT recorder.meter(sample); });
    };
    outlets.limitReached = [outlet] {
        outlet->post([](AudioRecorder &recorder) {
            if (recorder.m_recording) {
                log::event(lcRecorder(), u"recording_limit_reached", {});
                Q_EMIT recorder.recordingLimitReached();
            }
        });
    };
    outlets.lost = [outlet](const QString &reason) {
        outlet->post([reason](AudioRecorder &recorder) { recorder.captureLost(reason); });
    };
    m_outlet = std::move(outlet);
    m_capture = new AudioCapture(m_maxPcmBytes, std::move(outlets));
    m_capture->setPcmHandler(m_pcmHandler);
    m_thread = new QThread(this);
    m_thread->setObjectName(u"tavi-audio"_s);
    m_capture->moveToThread(m_thread);
    // The capture owns the device, which is released on the thread it runs on.
    connect(m_thread, &QThread::finished, m_capture, &QObject::deleteLater);
    m_thread->start();
}

// Only the main thread waits for the audio thread, never the other way round, so the
// two cannot deadlock.
bool AudioRecorder::waitForCapture(void (AudioCapture::*work)())
{
    AudioCapture *capture = m_capture;
    return runOnWithin(
        capture, [capture, work] { (capture->*work)(); }, m_audioThreadWait);
}

QByteArray AudioRecorder::abandonCapture()
{
    log::event(lcRecorder(), u"audio_thread_given_up", {{u"device"_s, QString::fromUtf8(m_deviceId)}});
    m_outlet->cutOff();
    m_outlet.reset();
    // Until the thread is told to end, the capture is there to be asked.
    AudioCapture *capture = std::exchange(m_capture, nullptr);
    capture->setPcmHandler(nullptr);
    QByteArray captured = capture->takeRecording();
    deleteWhenEnded(std::exchange(m_thread, nullptr));
    // Once free, the thread does what it was asked and then ends: a device that opened
    // late is closed in its event loop, like any other, not as the thread ends.
    QMetaObject::invokeMethod(
        capture,
        [capture] {
            capture->close();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    return captured;
}

QByteArray AudioRecorder::endCapture(void (AudioCapture::*end)())
{
    if (waitForCapture(end))
        return m_capture->takeRecording();
    QByteArray captured = abandonCapture();
    makeCapture();
    return captured;
}

void AudioRecorder::setOnPCM(PcmHandler handler)
{
    m_pcmHandler = handler ? std::make_shared<const PcmHandler>(std::move(handler)) : nullptr;
    m_capture->setPcmHandler(m_pcmHandler);
}

// The coroutine only awaits; the device is looked up and opened in beginCapture(), a
// plain function. g++ 12 destroys the captures of a lambda written inside a co_await's
// operand and passed by value twice (here a Qt device handle, freed twice), so every
// awaited future is made outside the co_await.
QCoro::Task<> AudioRecorder::start(QString preferredDeviceId)
{
    // The desktop asks nobody's permission; what can stop a recording is a sound server
    // that does not answer, or one without a microphone, and each is told as itself.
    // The answer may take the list's whole time-out, so it is awaited off this thread.
    // A discard meanwhile moves the session on, and calls this start off.
    const quint64 asked = m_session;
    QFuture<std::optional<desktop::MicrophoneList::Survey>> asking =
        QtConcurrent::run([microphones = m_microphones] { return microphones->survey(); });
    const std::optional<desktop::MicrophoneList::Survey> survey = co_await asking;
    if (!survey) {
        throw AudioRecorderError::noSoundServer();
    }
    if (survey->microphones.isEmpty()) {
        throw AudioRecorderError::noInput();
    }
    if (asked != m_session) {
        throw calledOff();
    }
    if (m_recording || m_starting) {
        co_return;
    }
    m_starting = true;
    m_lostReason.reset();
    const quint64 session = ++m_session;
    const QString defaultSource = preferredDeviceId.isEmpty() ? survey->defaultSourceId : QString();
    const QString chosen = preferredDeviceId.isEmpty() ? survey->defaultSourceId : preferredDeviceId;
    for (const auto &input : survey->microphones) {
        // A muted microphone still records (silence), and the user may mean it; the
        // meter shows it, and the log says why.
        if (input.id == chosen && input.muted) {
            qCWarning(lcRecorder).noquote() << log::formatEvent(u"microphone_muted", {{u"device"_s, input.id}});
        }
    }
    std::optional<AudioRecorderError> error;
    QFuture<QString> opening;
    try {
        opening = beginCapture(preferredDeviceId, defaultSource);
    } catch (const AudioRecorderError &e) {
        error = e;
    }
    if (error) {
        m_starting = false;
        discard();
        throw *error;
    }
    // A device that never opens outlives the recorder's wait for it, and may answer
    // once the recorder is gone.
    QPointer<AudioRecorder> self(this);
    const QString opened = co_await opening;
    if (!self || session != m_session) {
        // Discarded while the device was opening, which closed it again (or will, once
        // a thread given up on is free). A start made since then is under way with a
        // session of its own; the flag is its.
        throw calledOff();
    }
    m_starting = false;
    // A device that opened and died at once is a device that did not open.
    const QString failure = opened.isEmpty() && m_lostReason ? *m_lostReason : opened;
    if (!failure.isEmpty()) {
        // The device is listed, so the choice is not what is wrong: say what the
        // server answered, for the default input and a chosen one alike.
        log::event(lcRecorder(), u"microphone_not_opened",
                   {{u"device"_s, QString::fromUtf8(m_deviceId)}, {u"reason"_s, failure}});
        discard();
        throw AudioRecorderError::couldNotStart(failure);
    }
    m_recording = true;
    m_deviceCheck->start();
}

QFuture<QString> AudioRecorder::beginCapture(const QString &preferredDeviceId, const QString &defaultSource)
{
    const auto inputs = QMediaDevices::audioInputs();
    const QString wanted = preferredDeviceId.isEmpty() ? defaultSource : preferredDeviceId;
    QAudioDevice device;
    for (const QAudioDevice &input : inputs) {
        if (!wanted.isEmpty() && QString::fromUtf8(input.id()) == wanted) {
            device = input;
            break;
        }
    }
    if (device.isNull()) {
        if (!preferredDeviceId.isEmpty()) {
            throw AudioRecorderError::inputDeviceUnavailable();
        }
        // The server's default may be one Qt does not list (the monitor of an output);
        // Qt's own first input is the nearest thing to it then.
        device = QMediaDevices::defaultAudioInput();
        if (device.isNull()) {
            throw AudioRecorderError::noInput();
        }
    }
    QAudioFormat format = device.preferredFormat();
    if (format.sampleRate() <= 0 || format.channelCount() <= 0) {
        throw AudioRecorderError::noInput();
    }
    format.setSampleFormat(QAudioFormat::Float);
    m_outlet->session.store(m_session);
    m_deviceId = device.id();
    log::debugEvent(lcRecorder(), u"recording_started",
                    {{u"device"_s, QString::fromUtf8(m_deviceId)},
                     {u"rate"_s, format.sampleRate()},
                     {u"channels"_s, format.channelCount()}});
    AudioCapture *capture = m_capture;
    return runOn(capture, [capture, device, format, beforeOpen = m_beforeOpen] {
        if (beforeOpen)
            beforeOpen();
        return capture->start(device, format);
    });
}

AudioRecording::Recording AudioRecorder::stop()
{
    if (!m_recording) {
        throw AudioRecorderError::empty();
    }
    m_recording = false;
    m_deviceCheck->stop();
    ++m_session;
    // The header goes into the room the capture left for it: the PCM is never copied.
    QByteArray wav = endCapture(&AudioCapture::finish);
    const qsizetype pcmBytes = std::max<qsizetype>(0, wav.size() - kWavHeaderBytes);
    const double seconds = double(pcmBytes) / double(kBytesPerSecond);
    if (pcmBytes == 0 || seconds < std::chrono::duration<double>(kMinimumDuration).count()) {
        throw AudioRecorderError::empty();
    }
    writeWAVHeader(wav, kSampleRate);
    return Recording{std::move(wav), seconds};
}

void AudioRecorder::discard()
{
    m_recording = false;
    // A start still opening is abandoned: its session is over.
    m_starting = false;
    m_deviceCheck->stop();
    ++m_session;
    endCapture(&AudioCapture::close);
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT meter(AudioMeterSample{}); }, Qt::QueuedConnection);
}

bool AudioRecorder::isRecording() const
{
    return m_recording;
}

QList<AudioInputDevice> AudioRecorder::availableInputDevices() const
{
    QList<AudioInputDevice> devices;
    const auto inputs = QMediaDevices::audioInputs();
    for (const QAudioDevice &input : inputs) {
        devices.append(AudioInputDevice{QString::fromUtf8(input.id()), input.description()});
    }
    return orderedDevices(devices);
}

QCoro::Task<bool> AudioRecorder::requestMicrophonePermission()
{
    QFuture<bool> asking = QtConcurrent::run([microphones = m_microphones] {
        const auto listed = microphones->microphones();
        return listed && !listed->isEmpty();
    });
    co_return co_await asking;
}

void AudioRecorder::endCaptureIfDeviceGone()
{
    if (!m_recording) {
        return;
    }
    const auto inputs = QMediaDevices::audioInputs();
    if (std::any_of(inputs.cbegin(), inputs.cend(), [this](const QAudioDevice &d) { return d.id() == m_deviceId; })) {
        return;
    }
    // The recording keeps what the chosen microphone captured, and stop() returns it.
    log::event(lcRecorder(), u"recording_device_gone", {{u"device"_s, QString::fromUtf8(m_deviceId)}});
    AudioCapture *capture = m_capture;
    QMetaObject::invokeMethod(
        capture, [capture] { capture->finish(); }, Qt::QueuedConnection);
    captureLost(u"The microphone was disconnected."_s);
}

void AudioRecorder::captureLost(const QString &reason)
{
    if (m_lostReason || (!m_recording && !m_starting))
        return;
    m_lostReason = reason;
    m_deviceCheck->stop();
    if (!m_recording)
        return; // the start under way fails with the reason
    log::event(lcRecorder(), u"recording_capture_lost",
               {{u"device"_s, QString::fromUtf8(m_deviceId)}, {u"reason"_s, reason}});
    Q_EMIT microphoneLost();
}

QByteArray AudioRecorder::makeWAV(const QByteArray &pcm, int sampleRate)
{
    QByteArray wav;
    wav.reserve(kWavHeaderBytes + pcm.size());
    wav.fill('\0', kWavHeaderBytes);
    wav.append(pcm);
    writeWAVHeader(wav, sampleRate);
    return wav;
}

void AudioRecorder::writeWAVHeader(QByteArray &wav, int sampleRate)
{
    Q_ASSERT(wav.size() >= kWavHeaderBytes);
    char *h = wav.data();
    const auto u32 = [](char *at, quint32 v) { qToLittleEndian<quint32>(v, at); };
    const auto u16 = [](char *at, quint16 v) { qToLittleEndian<quint16>(v, at); };
    const quint32 dataBytes = quint32(wav.size() - kWavHeaderBytes);
    std::memcpy(h, "RIFF", 4);
    u32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    u32(h + 16, 16);
    u16(h + 20, 1);
    u16(h + 22, 1);
    u32(h + 24, quint32(sampleRate));
    u32(h + 28, quint32(sampleRate) * 2);
    u16(h + 32, 2);
    u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    u32(h + 40, dataBytes);
}

QList<AudioInputDevice> AudioRecorder::orderedDevices(const QList<AudioInputDevice> &devices)
{
    QList<AudioInputDevice> unique;
    QSet<QString> seen;
    for (const AudioInputDevice &device : devices) {
        if (!seen.contains(device.id)) {
            seen.insert(device.id);
            unique.append(device);
        }
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(unique.begin(), unique.end(), [&collator](const AudioInputDevice &a, const AudioInputDevice &b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return unique;
}

} // namespace tavi

#include "moc_AudioRecorder.cpp"
