#pragma once

// Carries out the command standing in the subject or message field. It runs
// on every change of either field, often nested inside another run; it holds
// nothing but the command it found at its start. Each command is logged
// once, as its text enters a field, not at every run.

#include <QString>

namespace commands {

class CommandSource;

// What the interpreter drives on the window. Each write to a field is also
// told to the CommandSource, and runs the interpreter again when it changes
// the field.
class CommandPanel {
public:
    virtual ~CommandPanel() = default;
    virtual void setDevice(int device, bool on) = 0;
    virtual void setSendToggle(bool on) = 0;
    virtual void setSubject(const QString &text) = 0;
    virtual void setMessage(const QString &text) = 0;
    virtual void pause(int ms) = 0;
};

class CommandInterpreter {
public:
    static constexpr int kStatusPauseMs = 2;

    // source: what the panel's fields now command.
    CommandInterpreter(CommandPanel &panel, CommandSource &source)
        : m_panel(panel), m_source(source)
    {
    }

    void interpret();
    // What a "status" command does: a status asked for otherwise (on the
    // session bus) takes the same way and ends as it ends.
    void statusSequence();

private:

    CommandPanel &m_panel;
    CommandSource &m_source;
};

} // namespace commands
