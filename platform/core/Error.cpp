/*
 * Gives an Error its user-facing text: the stored description when it is non-empty, else a generic
 * sentence such as "(auth error 7.)".
 */
#include "platform/core/Error.h"

namespace tavi {

Error::Error(QString d, qint64 c, QVariantMap info) : domain(std::move(d)), code(c), userInfo(std::move(info))
{
}

QString Error::localizedDescription() const
{
    const QString text = userInfo.value(localizedDescriptionKey).toString();
    if (!text.isEmpty())
        return text;
    return QStringLiteral("The operation couldn't be completed. (%1 error %2.)").arg(domain).arg(code);
}

} // namespace tavi
