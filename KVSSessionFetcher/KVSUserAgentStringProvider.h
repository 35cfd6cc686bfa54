#pragma once

#include "KVSSessionFetcher/KVSUserAgentProvider.h"

// Hands out one given string exactly as it was given.
class KVSUserAgentStringProvider : public KVSUserAgentProvider {
public:
    explicit KVSUserAgentStringProvider(QString userAgentString) : m_userAgent(std::move(userAgentString)) {}
    std::optional<QString> cachedUserAgent() const override { return m_userAgent; }
    QString userAgent() override { return m_userAgent; }

private:
    const QString m_userAgent;
};
