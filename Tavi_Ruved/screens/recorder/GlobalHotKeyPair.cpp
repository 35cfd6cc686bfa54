/*
 * Passes the recorder's switching of the two global shortcuts on to two platform hot keys held by
 * reference. Each call handles dictation first and instruction second, and keeps no state of its
 * own.
 */
#include "Tavi_Ruved/screens/recorder/GlobalHotKeyPair.h"

#include "platform/desktop/GlobalHotKey.h"

namespace tavi::screens {

GlobalHotKeyPair::GlobalHotKeyPair(desktop::GlobalHotKey &dictation, desktop::GlobalHotKey &instruction)
    : m_dictation(dictation),
      m_instruction(instruction)
{
}

void GlobalHotKeyPair::unregisterBoth()
{
    m_dictation.unregister();
    m_instruction.unregister();
}

void GlobalHotKeyPair::registerBoth(HotKeyChoice dictation, HotKeyChoice instruction)
{
    m_dictation.registerHotKey({dictation.keyCode, dictation.carbonModifiers});
    m_instruction.registerHotKey({instruction.keyCode, instruction.carbonModifiers});
}

} // namespace tavi::screens
