/*
 * Converts each writing tone to the string that is stored and sent, parses such strings back, and
 * builds the backend "style" object for a tone. The same raw string also appears inside that
 * object as "writing_tone".
 */
#include "Tavi_Ruved/dictation/WritingTone.h"

using namespace Qt::StringLiterals;

namespace tavi {

QString rawValue(WritingTone tone)
{
    switch (tone) {
    case WritingTone::casual: return u"casual"_s;
    case WritingTone::normal: return u"normal"_s;
    case WritingTone::formal: return u"formal"_s;
    }
    // Reached only for a value outside the enum, for example one cast from an integer; it reads as
    // "normal".
    return u"normal"_s;
}

std::optional<WritingTone> writingToneFromRawValue(QStringView text)
{
    // Parsing compares against rawValue of every listed tone, so a tone must be both in
    // allWritingTones and in rawValue's switch to parse.
    for (WritingTone tone : allWritingTones()) {
        if (text == rawValue(tone))
            return tone;
    }
    return std::nullopt;
}

QList<WritingTone> allWritingTones()
{
    return {WritingTone::casual, WritingTone::normal, WritingTone::formal};
}

QJsonObject cleanupStyle(WritingTone tone)
{
    QString voice;
    // Casual and normal keep "balanced"; only formal raises it to "strong".
    QString strength = u"balanced"_s;
    QString punctuation;
    // Only formal drops slang. For a value outside the enum, voice and punctuation stay empty
    // strings.
    bool preserveSlang = true;
    switch (tone) {
    case WritingTone::casual:
        voice = u"casual"_s;
        punctuation = u"minimal"_s;
        break;
    case WritingTone::normal:
        voice = u"natural"_s;
        punctuation = u"normal"_s;
        break;
    case WritingTone::formal:
        voice = u"professional"_s;
        strength = u"strong"_s;
        punctuation = u"formal"_s;
        preserveSlang = false;
        break;
    }
    return QJsonObject{
        {u"preset"_s, u"clean"_s},
        {u"writing_tone"_s, rawValue(tone)},
        {u"tone"_s, voice},
        {u"cleanup_strength"_s, strength},
        {u"punctuation"_s, punctuation},
        {u"remove_fillers"_s, true},
        {u"auto_list_formatting"_s, true},
        {u"preserve_slang"_s, preserveSlang},
        {u"custom_instructions"_s, QString(u""_s)},
    };
}

} // namespace tavi
