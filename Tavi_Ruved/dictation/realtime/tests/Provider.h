#pragma once

#include <QTest>

// Which realtime service a data row runs against.
enum class Provider { OpenAI, ElevenLabs };

Q_DECLARE_METATYPE(Provider)

inline void addProviderRows()
{
    QTest::addColumn<Provider>("provider");
    QTest::newRow("openai") << Provider::OpenAI;
    QTest::newRow("elevenlabs") << Provider::ElevenLabs;
}
