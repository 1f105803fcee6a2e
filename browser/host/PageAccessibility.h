#pragma once

#include "browser/AccessibleNode.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>

class QAccessibleInterface;
class QWidget;

// The engine's accessibility tree of the page, read in the page host while the window wants it: sent whole
// once, then only the nodes that changed. On this platform the engine tells no one of its tree's changes, so
// the tree is read again a little after whatever may change it (a frame, the user's input, the focus) and
// sent only where it differs. What the window asks done to a node is done as a user does it: the node
// focused, then the keys or the click.
class PageAccessibility : public QObject
{
public:
    using Send = std::function<void(quint32 kind, const QByteArray& payload)>;

    // top: the page's window, whose corner is the origin of the nodes' places; view: the engine's view.
    // send: to the window. perform: a message of the window's (input, focus), handled as if it had come.
    PageAccessibility(QWidget* top, QWidget* view, Send send, Send perform);
    ~PageAccessibility() override;

    // The window's messages about the tree.
    void onMessage(quint32 kind, const QByteArray& payload);
    // Something in the page may have changed: its tree is read again soon, while the window wants it.
    void pageChanged();

private:
    void setWanted(bool wanted);
    void read();
    quint32 visit(QAccessibleInterface* node, int depth, QList<AccessibleNode>& nodes, qint64& characters);
    AccessibleNode recordOf(QAccessibleInterface* node) const;

    void act(const AccessibleNode::Request& request);
    // Once the node has the page's focus (it is given it first), runs then; gives up after a second.
    void whenFocused(quint32 node, std::function<void()> then);
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {});
    void clickAt(QAccessibleInterface* node);
    void stepTowards(quint32 node, double target, int stepsLeft);

    QWidget* m_top = nullptr;
    QPointer<QWidget> m_view;
    Send m_send;
    Send m_perform;
    bool m_wanted = false;
    bool m_reset = true; // the next update is the whole tree

    QHash<quint32, AccessibleNode> m_sent;
    quint32 m_sentRoot = 0;
    quint32 m_sentFocus = 0;
    QSet<quint32> m_walked;

    QTimer m_readTimer;
    QElapsedTimer m_sinceChange;
    int m_step = 0;
    qint64 m_lastReadNs = 0;

    QTimer m_actionTimer; // polls for the state an action waits for
    std::function<bool()> m_waitFor;
    std::function<void()> m_then;
    QElapsedTimer m_waiting;
};
