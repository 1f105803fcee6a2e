#pragma once

#include "browser/AccessibleNode.h"

#include <QHash>
#include <QList>
#include <QString>

// The window's copy of the page's accessibility tree, changed only by updates that leave it whole: one root,
// every child known, every node reached once from the root (one parent, no cycle), within the depth and the
// number of nodes. An update that would break it is refused and the tree stays as it was.
class AccessibleTree
{
public:
    // What an update changed, for the screen reader's events.
    struct Change
    {
        QList<quint32> removed;       // every node that goes
        QList<quint32> removedTops;   // ... of those, the ones whose parent stays
        QList<quint32> addedTops;     // the tops of the subtrees that come
        QList<AccessibleNode> before; // the records, as they were, of the nodes that stay and changed
        bool focusMoved = false;
    };

    // Checks an update against the tree; on a lie, false with the reason. The update takes effect at commit(),
    // so that the nodes that go can still be told of as they were; nothing changes before it.
    bool prepare(const AccessibleNode::Update& update, Change* change, QString* problem);
    void commit();
    void clear();

    bool isEmpty() const { return m_now.root == 0; }
    quint32 root() const { return m_now.root; }
    quint32 focus() const { return m_now.focus; }
    int size() const { return int(m_now.nodes.size()); }
    const AccessibleNode* node(quint32 id) const;
    // 0 for the root and for a node not in the tree.
    quint32 parentOf(quint32 id) const { return m_now.parents.value(id); }
    // The child indexes from the root down to the node; and the node at such a path, 0 where there is none.
    QList<int> pathOf(quint32 id) const;
    quint32 atPath(const QList<int>& path) const;

private:
    struct Shape
    {
        QHash<quint32, AccessibleNode> nodes;
        QHash<quint32, quint32> parents;
        quint32 root = 0;
        quint32 focus = 0;
    };

    Shape m_now;
    Shape m_next; // prepared, not yet committed
};
