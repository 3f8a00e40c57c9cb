#pragma once

// Delivers the outbox in order: what a server takes leaves it, what it
// refuses for good goes to failed/, and anything else waits for the next
// attempt. Acknowledgments that could not be written wait in memory and
// are written as soon as the disk allows.

#include <QByteArray>
#include <QString>
#include <QThread>

#include <memory>
#include <optional>

namespace mail {

struct OutboxState;
struct SharedState;
class Backoff;
class Transport;

class OutboxWorker final : public QThread {
public:
    OutboxWorker(std::shared_ptr<SharedState> shared, std::shared_ptr<OutboxState> state);
    ~OutboxWorker() override;

protected:
    void run() override;

private:
    struct Item {
        QString name;  // a file in the outbox, or
        quint64 heldId = 0; // a message still in memory
        QByteArray data;
    };
    void writeHeld();
    void deliver();
    void removeAccepted();
    // Returns false when the pass must stop and retry later.
    bool deliverOne(Transport &transport, const Item &item);
    void finish(const Item &item, bool sent);

    std::shared_ptr<SharedState> m_shared;
    std::shared_ptr<OutboxState> m_s;
    std::unique_ptr<Backoff> m_retry, m_writeRetry;
    QString m_problem, m_writeProblem;
    bool m_toldUser = false; // a problem went to the problem listener
};

} // namespace mail
