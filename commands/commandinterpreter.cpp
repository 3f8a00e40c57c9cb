#include "commands/commandinterpreter.h"

#include "commands/commandsource.h"
#include "commands/commandtable.h"
#include "commands/logging.h"

namespace commands {

void CommandInterpreter::interpret()
{
    const Command *command = m_source.command();
    if (!command)
        return;
    qCDebug(lcCommands) << "command" << command->text;
    switch (command->action) {
    case Action::DeviceOn:
        m_panel.setDevice(command->device, true);
        break;
    case Action::DeviceOff:
        m_panel.setDevice(command->device, false);
        break;
    case Action::Status:
        statusSequence();
        break;
    }
}

void CommandInterpreter::statusSequence()
{
    // Each step may run this interpreter again, nested; the fields end empty
    // and the toggle off whatever the nested runs did.
    m_panel.setSendToggle(true);
    m_panel.pause(kStatusPauseMs);
    m_panel.setMessage(QString());
    m_panel.setSubject(QString());
    m_panel.setSendToggle(false);
}

} // namespace commands
