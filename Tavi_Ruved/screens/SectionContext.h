#pragma once

#include "Tavi_Ruved/screens/AppSection.h"

#include <functional>

class QWidget;

namespace tavi {
class AppController;
namespace engine {
class AuthManagerInterface;
}
} // namespace tavi

namespace tavi::screens {

class SectionScreen;
class ShellState;

// What the shell hands a section's screen when it builds it.
struct SectionContext {
    AppController &controller;
    engine::AuthManagerInterface &auth;
    ShellState &state;
};

// Builds the screen of a section, new each time.
using SectionBuilder = std::function<SectionScreen *(AppSection, const SectionContext &, QWidget *parent)>;

// Every section as a page with only its header.
SectionBuilder placeholderSections();

} // namespace tavi::screens
