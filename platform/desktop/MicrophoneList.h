#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace tavi::desktop {

// The microphones the sound server offers: its inputs without the monitors of its
// outputs, which hear what plays rather than anyone speaking. Nothing is opened to list
// them. Every call asks the server afresh and waits for it, a bounded time, so calls
// belong on worker threads (or are one-shot questions), and several may run at once.
class MicrophoneList {
public:
    struct Microphone {
        // What the server, and Qt after it, open the microphone by.
        QString id;
        // The server's name for people; may be empty.
        QString description;
        // A muted microphone still records, as silence.
        bool muted = false;

        friend bool operator==(const Microphone &, const Microphone &) = default;
    };

    // What a recording asks before it starts, over one connection.
    struct Survey {
        QList<Microphone> microphones;
        // The server's default input, which may be the monitor of an output; empty when
        // the server did not say.
        QString defaultSourceId;
    };

    MicrophoneList() = default;
    Q_DISABLE_COPY_MOVE(MicrophoneList)
    virtual ~MicrophoneList() = default;

    // None when the server does not answer.
    virtual std::optional<QList<Microphone>> microphones() = 0;
    virtual std::optional<Survey> survey() = 0;
};

} // namespace tavi::desktop
