#pragma once

#include "browser/AccessibleTree.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>

class QAccessibleInterface;
class QWidget;

// The page's accessibility tree in the window: each node the host sends is an accessible object of the window's
// own under the page's place, so that a screen reader reads the page, follows the focus in it, and presses,
// focuses and types into it; what it does goes back to the host. The host reads the tree only while someone
// reads the page here. Resting, the page's last tree stays to be read; what is done to it wakes the page and is
// done to the same node once the page is back.
class RemoteAccessibility : public QObject, private QAccessible::ActivationObserver
{
public:
    using Send = std::function<void(quint32 kind, const QByteArray& payload)>;

    // view: the live page; still: its picture while it rests. send: to the host, while one is ready. wake: brings
    // the resting page back.
    RemoteAccessibility(QWidget* view, QWidget* still, Send send, std::function<void()> wake, QObject* parent);
    ~RemoteAccessibility() override;

    // A host is ready: it hears whether anyone reads the page.
    void hostReady();
    // The host quit and the page rests: its tree stays.
    void hostResting();
    // The host is gone or replaced: its tree goes with it.
    void hostGone();
    // The host's tree message, which passed the channel's check. False, with the reason, for one whose records or
    // shape do not hold, or a change before the whole tree: the host lies.
    bool take(const QByteArray& payload, QString* problem);

    // For the accessible objects of the page's place and its nodes.
    const AccessibleTree& tree() const { return m_tree; }
    QWidget* holder() const; // the layer shown: the live page, or its picture
    bool pageHasFocus() const;
    QAccessibleInterface* nodeInterface(quint32 id);
    void asked(); // someone reads the page's nodes
    void request(quint32 node, quint32 action, const QString& text = {}, double value = 0);

private:
    struct Pending
    {
        QList<int> path;
        qint32 role = 0;
        QString name;
        quint32 action = 0;
        QString text;
        double value = 0;
    };

    void accessibilityActiveChanged(bool active) override;
    bool wanted() const { return QAccessible::isActive() || m_asked; }
    void tellWanted();
    void notify(const AccessibleTree::Change& change);
    void tellFocus();
    void retarget();
    void dropInterface(quint32 id);
    bool eventFilter(QObject* watched, QEvent* event) override;

    QPointer<QWidget> m_view;
    QPointer<QWidget> m_still;
    Send m_send;
    std::function<void()> m_wake;
    AccessibleTree m_tree;
    QHash<quint32, QAccessible::Id> m_interfaces; // made for the nodes someone asked about
    bool m_asked = false;
    bool m_hostReady = false;
    bool m_stale = false;      // the tree is a former host's: its nodes are reached again by their place
    bool m_expectReset = true; // a host starts with the whole tree
    bool m_wantedSent = false;
    std::optional<Pending> m_pending;
    QTimer m_pendingBound;
};
