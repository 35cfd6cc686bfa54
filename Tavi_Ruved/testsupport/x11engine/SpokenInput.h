#pragma once

// The user's voice and keyboard on a desktop of the test's own: a voice played into the
// sound server's virtual microphone and key presses sent through XTEST.

#include "platform/desktop/x11/X11Connection.h"
#include "testing/Wait.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace tavi::testing {

// Something like a voice into the virtual microphone: a low tone that swells and fades
// four times a second, s16le at the microphone's rate, 20 ms every 20 ms as a live
// microphone delivers.
class Voice : public QObject {
public:
    // Into the harness's microphone.
    Voice() : Voice(qEnvironmentVariable("TAVI_TEST_MIC_FIFO"), qEnvironmentVariableIntValue("TAVI_TEST_MIC_RATE")) {}
    // Into a microphone the test added, fed through `fifo` at `rate`.
    Voice(const QString &fifo, int rate)
        : m_rate(rate),
          m_fd(::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, &Voice::writePiece);
    }
    ~Voice() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0 && m_rate > 0; }
    void start()
    {
        writePiece();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    // How much of the voice the microphone has been given so far.
    std::chrono::milliseconds written() const
    {
        return std::chrono::milliseconds(m_rate > 0 ? m_frame * 1000 / m_rate : 0);
    }

private:
    void writePiece()
    {
        const int frames = m_rate / 50;
        QByteArray piece(frames * 2, Qt::Uninitialized);
        auto *out = reinterpret_cast<qint16 *>(piece.data());
        for (int i = 0; i < frames; ++i) {
            const double t = double(m_frame + i) / m_rate;
            const double envelope = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4 * t);
            const double sample = 0.4 * envelope * std::sin(2 * std::numbers::pi * 180 * t);
            out[i] = qToLittleEndian(qint16(std::lround(sample * 32767)));
        }
        // Below PIPE_BUF: whole or not at all, and nothing while nobody records.
        if (m_fd >= 0 && ::write(m_fd, piece.constData(), size_t(piece.size())) == piece.size())
            m_frame += frames;
    }

    int m_rate;
    int m_fd;
    qint64 m_frame = 0;
    QTimer m_timer;
};

// The user's keyboard: XTest key events on a connection of its own.
class Keyboard {
public:
    Keyboard() : m_connection(desktop::X11Connection::open()) {}
    bool isReady() const { return m_connection && m_connection->hasXTest(); }
    // Presses the keys in order and releases them in reverse.
    bool tap(const QList<quint32> &keysyms)
    {
        bool sent = true;
        for (quint32 keysym : keysyms)
            sent = send(keysym, true) && sent;
        for (auto it = keysyms.crbegin(); it != keysyms.crend(); ++it)
            sent = send(*it, false) && sent;
        return sent && m_connection->sync();
    }

private:
    bool send(quint32 keysym, bool down)
    {
        return m_connection->fakeKey(m_connection->keycodesForKeysym(keysym).value(0), down);
    }
    std::unique_ptr<desktop::X11Connection> m_connection;
};

// The keysyms of the default shortcuts, as XK_ values (kept out of this header's includes).
inline const QList<quint32> dictationKeys{0xffe3, 0xffe1, 0x0020};   // Ctrl+Shift+Space
inline const QList<quint32> instructionKeys{0xffe3, 0xffe9, 0x0020}; // Ctrl+Alt+Space

// The display the test plays the user on, and the user's keyboard on it.
struct UserSeat {
    // Why the user cannot be played here; nothing when they can.
    const char *problem() const
    {
        if (!x11 || !x11->hasXTest())
            return "needs an X display with XTEST";
        if (qEnvironmentVariableIsEmpty("TAVI_TEST_MIC_FIFO"))
            return "needs the test harness's sound server";
        if (!keyboard.isReady())
            return "needs a keyboard connection with XTEST";
        return nullptr;
    }

    std::unique_ptr<desktop::X11Connection> x11 = desktop::X11Connection::open();
    Keyboard keyboard;
};

// Speaks into the microphone of a recording that is running until `heard` holds.
inline bool speakUntil(Voice &voice, const std::function<bool(const Voice &)> &heard)
{
    if (!voice.isOpen())
        return false;
    voice.start();
    const bool wasHeard = waitUntil([&] { return heard(voice); });
    voice.stop();
    return wasHeard;
}

inline bool speakUntil(const std::function<bool(const Voice &)> &heard)
{
    Voice voice;
    return speakUntil(voice, heard);
}

} // namespace tavi::testing
