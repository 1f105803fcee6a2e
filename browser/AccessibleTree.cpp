/*
 * Holds the checks and bookkeeping that turn an update into a new tree. An update is merged into a
 * copy of the current nodes, walked from its root and compared with the current tree, and the
 * result waits in m_next until commit() moves it into m_now. Lookups and paths read m_now alone,
 * so between the two calls they still answer for the old tree.
 */
#include "browser/AccessibleTree.h"

#include <QSet>

#include <utility>

bool AccessibleTree::prepare(const AccessibleNode::Update& update, Change* change, QString* problem)
{
    QHash<quint32, AccessibleNode> nodes = update.reset ? QHash<quint32, AccessibleNode>() : m_now.nodes;
    for (const AccessibleNode& record : update.nodes)
        nodes.insert(record.id, record);
    if (!nodes.contains(update.root)) {
        *problem = QStringLiteral("根のノードがありません");
        return false;
    }
    // From the root down, each node once: a node reached twice has two parents or is its own ancestor.
    QHash<quint32, quint32> parents;
    // Parent 0 marks the root; the map also serves as the set of nodes reached so far.
    parents.insert(update.root, 0);
    QList<QPair<quint32, int>> stack{{update.root, 1}};
    while (!stack.isEmpty()) {
        const auto [id, depth] = stack.takeLast();
        if (depth > AccessibleNode::kDeepest) {
            *problem = QStringLiteral("木が深すぎます");
            return false;
        }
        for (const quint32 child : nodes.value(id).children) {
            if (!nodes.contains(child)) {
                *problem = QStringLiteral("子のノードがありません");
                return false;
            }
            if (parents.contains(child)) {
                *problem = QStringLiteral("ノードの親が二つあるか、輪になっています");
                return false;
            }
            // Tested before the insert and with the root already counted, so a tree of exactly
            // kMostNodes passes.
            if (parents.size() >= HostSchema::kMostNodes) {
                *problem = QStringLiteral("木のノードが多すぎます");
                return false;
            }
            parents.insert(child, id);
            stack.append({child, depth + 1});
        }
    }
    // An old node left unreached is simply dropped below, but a record sent in this update must be
    // reachable.
    for (const AccessibleNode& record : update.nodes) {
        if (!parents.contains(record.id)) {
            *problem = QStringLiteral("どこにもつながらないノードがあります");
            return false;
        }
    }
    if (update.focus != 0 && !parents.contains(update.focus)) {
        *problem = QStringLiteral("フォーカスのノードが木にありません");
        return false;
    }

    // Whole: what the root no longer reaches goes.
    Change found;
    for (auto it = m_now.nodes.cbegin(); it != m_now.nodes.cend(); ++it) {
        if (parents.contains(it.key())) {
            const AccessibleNode& now = nodes[it.key()];
            if (now != it.value())
                found.before.append(it.value());
            continue;
        }
        found.removed.append(it.key());
        const quint32 parent = m_now.parents.value(it.key());
        // With 1 > 2 > 3, losing 2 and 3 puts both in removed but only 2 here, since 3's old
        // parent goes too.
        if (parent == 0 || parents.contains(parent))
            found.removedTops.append(it.key());
    }
    for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
        // A node that only moved to another parent is in both trees, so it counts as neither added
        // nor removed.
        if (!m_now.nodes.contains(it.key()) && (it.value() == 0 || m_now.nodes.contains(it.value())))
            found.addedTops.append(it.key());
    }
    // Afterwards nodes and parents hold the same ids.
    for (auto it = nodes.begin(); it != nodes.end();) {
        if (parents.contains(it.key()))
            ++it;
        else
            it = nodes.erase(it);
    }
    found.focusMoved = update.focus != m_now.focus;
    m_next = {std::move(nodes), std::move(parents), update.root, update.focus};
    *change = std::move(found);
    return true;
}

void AccessibleTree::commit()
{
    // Call once per successful prepare(): with nothing prepared, m_next is empty and this would
    // empty the tree.
    m_now = std::move(m_next);
    m_next = {};
}

void AccessibleTree::clear()
{
    m_now = {};
    m_next = {};
}

const AccessibleNode* AccessibleTree::node(quint32 id) const
{
    const auto it = m_now.nodes.constFind(id);
    return it == m_now.nodes.cend() ? nullptr : &it.value();
}

QList<int> AccessibleTree::pathOf(quint32 id) const
{
    QList<int> path;
    if (!m_now.nodes.contains(id))
        return path;
    // If root 1 has children {5, 7} and 7 has {9}, node 9 gives [0], then [1, 0]. The root's path
    // is empty, as is an unknown node's.
    for (quint32 at = id; at != m_now.root;) {
        const quint32 parent = m_now.parents.value(at);
        path.prepend(int(m_now.nodes.value(parent).children.indexOf(at)));
        at = parent;
    }
    return path;
}

quint32 AccessibleTree::atPath(const QList<int>& path) const
{
    quint32 at = m_now.root;
    for (const int index : path) {
        const AccessibleNode* here = node(at);
        if (here == nullptr || index < 0 || index >= here->children.size())
            return 0;
        at = here->children.at(index);
    }
    return at;
}
