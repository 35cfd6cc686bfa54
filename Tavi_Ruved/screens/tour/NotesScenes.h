#pragma once

#include <QString>

#include <functional>

class QWidget;

// The notes workspace's states for the screenshot tour: an empty list, many notes across
// the date sections, a long note with headings and lists, and searching. `render` shows
// and saves one window under a name; files are numbered from `firstNumber`.
bool renderNotesScenes(const std::function<bool(QWidget &, const QString &)> &render, int firstNumber);
