#include "commands/commandinterpreter.h"

#include "commands/commandsource.h"
#include "commands/commandtable.h"
#include "commands/logging.h"

namespace commands {

void CommandInterpreter::interpret()
{
    Field field = Field::Subject;
    const Command *command = m_source.command(&field);
    if (!command)
        return;
    if (m_source.firstRun(field))
        qCDebug(lcCommands).nospace() << "command \"" << command->text << "\" from the "
                                      << (field == Field::Subject ? "subject" : "message");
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
