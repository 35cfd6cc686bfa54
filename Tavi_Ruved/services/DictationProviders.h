#pragma once

#include <QLatin1StringView>

// The services a dictation's route names, spelt as the backend, its accounting and the
// services themselves spell them, and the rule that picks them by the month's budget.
// Every road reads them here: a name written twice goes stale in one place without any
// test noticing.
namespace tavi::providers {

// Speech to text. These two are the only realtime services this build has a client for.
inline constexpr QLatin1StringView openAI{"openai"};
inline constexpr QLatin1StringView elevenLabs{"elevenlabs"};
inline constexpr QLatin1StringView openAISpeechModel{"gpt-4o-mini-transcribe"};
inline constexpr QLatin1StringView elevenLabsSpeechModel{"scribe_v2_realtime"};

// Clean-up. A clean-up asked for without a route (a note's) goes to the fast one.
inline constexpr QLatin1StringView cerebras{"cerebras"};

struct Cleanup {
    QLatin1StringView provider;
    QLatin1StringView model;
};

// A spoken instruction is carried out by the same model whatever the budget.
inline constexpr Cleanup instructionCleanup{openAI, QLatin1StringView("gpt-5-nano")};

struct BudgetChoice {
    // The realtime service a dictation asks the backend for.
    QLatin1StringView speechProvider;
    Cleanup cleanup;
};

// While the month's budget lasts a dictation is heard by ElevenLabs and cleaned up by the
// fast service; once it is spent, OpenAI does both, at its cheaper models.
constexpr BudgetChoice forBudget(bool overBudget)
{
    if (overBudget)
        return {openAI, {openAI, QLatin1StringView("gpt-4o-mini")}};
    return {elevenLabs, {cerebras, QLatin1StringView("gpt-oss-120b")}};
}

} // namespace tavi::providers
