#pragma once

// Carries out the command standing in the subject or message field. It runs
// on every change of either field, often nested inside another run; it holds
// nothing but the two texts it read at its start.

#include <QString>

#include <optional>

namespace commands {

// What the interpreter reads and drives on the window.
class CommandPanel {
public:
    virtual ~CommandPanel() = default;
    // The field's text, or nullopt when it came from a sender who may not command.
    virtual std::optional<QString> subjectForCommands() const = 0;
    virtual std::optional<QString> messageForCommands() const = 0;
    virtual void setDevice(int device, bool on) = 0;
    virtual void setSendToggle(bool on) = 0;
    virtual void setSubject(const QString &text) = 0;
    virtual void setMessage(const QString &text) = 0;
    virtual void pause(int ms) = 0;
};

class CommandInterpreter {
public:
    static constexpr int kStatusPauseMs = 2;

    explicit CommandInterpreter(CommandPanel &panel) : m_panel(panel) {}

    void interpret();

private:
    void statusSequence();

    CommandPanel &m_panel;
};

} // namespace commands
