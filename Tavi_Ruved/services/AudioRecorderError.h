#pragma once

#include <QString>

#include <exception>

namespace tavi {

// Why a recording could not start or produced nothing; the text is shown as it stands.
class AudioRecorderError : public std::exception {
public:
    // noSoundServer is the desktop's own case: nothing records without a sound server.
    enum class Kind { couldNotStart, microphoneDenied, noInput, inputDeviceUnavailable, empty, noSoundServer };

    static AudioRecorderError couldNotStart(QString reason) { return {Kind::couldNotStart, std::move(reason)}; }
    static AudioRecorderError microphoneDenied() { return {Kind::microphoneDenied}; }
    static AudioRecorderError noInput() { return {Kind::noInput}; }
    static AudioRecorderError inputDeviceUnavailable() { return {Kind::inputDeviceUnavailable}; }
    static AudioRecorderError empty() { return {Kind::empty}; }
    static AudioRecorderError noSoundServer() { return {Kind::noSoundServer}; }

    Kind kind() const { return m_kind; }
    const QString &reason() const { return m_reason; }
    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.constData(); }

    bool operator==(const AudioRecorderError &o) const { return m_kind == o.m_kind && m_reason == o.m_reason; }

private:
    AudioRecorderError(Kind kind, QString reason = {});

    Kind m_kind;
    QString m_reason;
    QByteArray m_what;
};

} // namespace tavi
