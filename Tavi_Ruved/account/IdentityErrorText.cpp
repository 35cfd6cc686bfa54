/*
 * Turns an identity service failure body into text for the user: the nested error message is
 * pulled out and matched exactly against a table of known codes, and otherwise reformatted by
 * replacing underscores with blanks and capitalising each word.
 */
#include "Tavi_Ruved/account/IdentityErrorText.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <utility>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Matched whole and case-sensitively, so a weak-password message with any other wording falls
// through to the generic reformatting.
const std::array<std::pair<QLatin1StringView, QLatin1StringView>, 7> kKnownMessages = {{
    {"EMAIL_EXISTS"_L1, "An account with this email already exists."_L1},
    {"WEAK_PASSWORD : Password should be at least 6 characters"_L1, "Password should be at least 6 characters."_L1},
    {"EMAIL_NOT_FOUND"_L1, "Email or password is incorrect."_L1},
    {"INVALID_PASSWORD"_L1, "Email or password is incorrect."_L1},
    {"INVALID_LOGIN_CREDENTIALS"_L1, "Email or password is incorrect."_L1},
    {"USER_DISABLED"_L1, "This account is disabled."_L1},
    {"ACCOUNT_EXISTS_WITH_DIFFERENT_CREDENTIAL"_L1,
     "An account already exists with this email. Sign in using its original method first."_L1},
}};

bool isWordBreak(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// Words are split at blanks, tabs and line ends only, so "later." keeps its dot and
// "a-b" stays one word.
QString capitalizeWords(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool atWordStart = true;
    for (const QChar c : text) {
        if (isWordBreak(c)) {
            result.append(c);
            atWordStart = true;
            continue;
        }
        result.append(atWordStart ? c.toUpper() : c.toLower());
        atWordStart = false;
    }
    return result;
}

} // namespace

std::optional<QString> mapServerError(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Invalid JSON, a non-object top level, a missing or non-object error, or a non-string message
    // all yield nothing.
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue error = document.object().value("error"_L1);
    if (!error.isObject())
        return std::nullopt;
    const QJsonValue message = error.toObject().value("message"_L1);
    if (!message.isString())
        return std::nullopt;
    const QString text = message.toString();
    for (const auto &[code, shown] : kKnownMessages) {
        if (text == code)
            return QString(shown);
    }
    // E.g. "TOO_MANY_ATTEMPTS_TRY_LATER" becomes "Too Many Attempts Try Later", every letter after
    // a word's first being lowered.
    QString spaced = text;
    spaced.replace(u'_', u' ');
    return capitalizeWords(spaced);
}

} // namespace tavi
