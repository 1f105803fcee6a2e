/*
 * Shows the page's node tree to screen readers through Qt's accessibility interfaces and turns
 * what they do into requests for the host. Host messages enter through take(), which checks them,
 * commits them to the tree, raises the matching events and retries a waiting action. Queries enter
 * through interface objects that hold just an owner and a node id, and look the node up in the
 * owner's tree. Such an object is made when first needed and recorded by id, so a node keeps the
 * same one until it goes. While the host is not ready, or the tree is a former host's, one action
 * can wait for the next tree.
 */
#include "browser/RemoteAccessibility.h"

#include "browser/LoadBound.h"
#include "browser/channel/HostChannel.h"
#include "browser/channel/HostSchema.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// A node's action as Qt names it, and the bit it crosses as.
const QList<QPair<quint32, const QString*>>& offeredActions()
{
    // Read both ways: actionNames() goes from bits to names, doAction() from a name back to its
    // bit. SetText and SetValue are not listed, since they arrive through the text and value
    // methods.
    static const QList<QPair<quint32, const QString*>> names{
        {AccessibleNode::Press, &QAccessibleActionInterface::pressAction()},
        {AccessibleNode::Focus, &QAccessibleActionInterface::setFocusAction()},
        {AccessibleNode::Increase, &QAccessibleActionInterface::increaseAction()},
        {AccessibleNode::Decrease, &QAccessibleActionInterface::decreaseAction()},
    };
    return names;
}

// The page's places (the live page and its picture), each with what shows its tree.
QHash<const QObject*, QPointer<RemoteAccessibility>>& layers()
{
    // Shared by all instances, because the factory is a plain function that gets nothing but the
    // object and must find its owner from that. A value turns null by itself once its owner is
    // destroyed.
    static QHash<const QObject*, QPointer<RemoteAccessibility>> registered;
    return registered;
}

class PageNodeAccessible;

// The page's place as a screen reader sees it: the widget, and under it the page's root while it is the layer
// shown.
class PageLayerAccessible : public QAccessibleWidget
{
public:
    explicit PageLayerAccessible(QWidget* layer) : QAccessibleWidget(layer, QAccessible::Client) {}

    int childCount() const override
    {
        // Counting the children is the sign that someone reads the page, even where Qt does not
        // report accessibility as active. The count may still be 0 now; the root appears once the
        // host has sent its tree.
        if (RemoteAccessibility* owner = this->owner())
            owner->asked();
        return holdsTree() ? 1 : 0;
    }
    QAccessibleInterface* child(int index) const override
    {
        return index == 0 && holdsTree() ? owner()->nodeInterface(owner()->tree().root()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Comparing pointers works because nodeInterface() gives the same object for the same id.
        // The null test keeps a null argument from matching the null that child(0) returns when
        // there is no tree.
        return child != nullptr && child == this->child(0) ? 0 : -1;
    }
    QAccessibleInterface* focusChild() const override
    {
        // Id 0 stands for no node. Without a focused node in a focused page, the widget answers
        // for itself.
        if (!holdsTree() || !owner()->pageHasFocus() || owner()->tree().focus() == 0)
            return QAccessibleWidget::focusChild();
        return owner()->nodeInterface(owner()->tree().focus());
    }
    QAccessibleInterface* childAt(int x, int y) const override;

private:
    RemoteAccessibility* owner() const { return layers().value(object()); }
    bool holdsTree() const
    {
        RemoteAccessibility* owner = this->owner();
        // Both layers are registered with the same owner, so the holder test decides which one has
        // the root. Without it the root would be listed under two parents, while its own parent()
        // names just the holder.
        return owner != nullptr && !owner->tree().isEmpty() && owner->holder() == widget();
    }
};

QAccessibleInterface* pageLayerFactory(const QString&, QObject* object)
{
    // Null lets Qt go on to its other factories, so widgets that are not registered keep their
    // usual interface. The isWidgetType() test is what permits the static_cast below.
    if (object == nullptr || !object->isWidgetType() || !layers().contains(object))
        return nullptr;
    return new PageLayerAccessible(static_cast<QWidget*>(object));
}

// One node of the page: what the host said of it, and what is done to it sent back.
class PageNodeAccessible : public QAccessibleInterface,
                           public QAccessibleActionInterface,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface,
                           public QAccessibleValueInterface
{
public:
    PageNodeAccessible(RemoteAccessibility* owner, quint32 id) : m_owner(owner), m_id(id) {}

    quint32 id() const { return m_id; }

    // An interface may be asked after its node has gone from the tree; it then reports itself
    // invalid, and the other methods fall back to empty answers.
    bool isValid() const override { return node() != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override
    {
        QWidget* holder = m_owner ? m_owner->holder() : nullptr;
        return holder != nullptr ? holder->window()->windowHandle() : nullptr;
    }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override
    {
        return {};
    }
    QAccessibleInterface* focusChild() const override
    {
        // A valid node also proves that m_owner is set, since node() gives null without an owner.
        // The unguarded uses of m_owner after such a test rest on this.
        if (!isValid() || !m_owner->pageHasFocus())
            return nullptr;
        // The focused node, where it is below this one.
        const quint32 focus = m_owner->tree().focus();
        // Climbs from the focus towards the root. With focus 9 under 4 under 1, node 1 finds 4's
        // parent to be itself and returns 9, the focused node, not its child 4. Asked of 9 itself,
        // the climb finds no match and gives null.
        for (quint32 at = focus; at != 0; at = m_owner->tree().parentOf(at)) {
            if (m_owner->tree().parentOf(at) == m_id)
                return m_owner->nodeInterface(focus);
        }
        return nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const AccessibleNode* here = node();
        if (here == nullptr)
            return nullptr;
        // The last child drawn there, as the page stacks them.
        for (qsizetype i = here->children.size() - 1; i >= 0; --i) {
            // Answers with a direct child; a deeper node is reached by asking that child in turn.
            // Each child tested gets its interface here, so notify() counts it as met from then
            // on.
            QAccessibleInterface* found = m_owner->nodeInterface(here->children.at(i));
            if (found != nullptr && found->rect().contains(x, y))
                return found;
        }
        return nullptr;
    }
    QAccessibleInterface* parent() const override
    {
        if (!isValid())
            return nullptr;
        const quint32 parent = m_owner->tree().parentOf(m_id);
        if (parent != 0)
            return m_owner->nodeInterface(parent);
        // The root hangs under whichever layer is shown now, which agrees with holdsTree(). The
        // answer changes when the page changes over to its picture.
        return QAccessible::queryAccessibleInterface(m_owner->holder());
    }
    QAccessibleInterface* child(int index) const override
    {
        const AccessibleNode* here = node();
        // The index comes from outside and may have been worked out from an earlier tree, so it is
        // checked against the present children.
        if (here == nullptr || index < 0 || index >= here->children.size())
            return nullptr;
        return m_owner->nodeInterface(here->children.at(index));
    }
    int childCount() const override
    {
        const AccessibleNode* here = node();
        return here != nullptr ? int(here->children.size()) : 0;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // The cast gives null for a null argument or a foreign interface, and the result is then
        // -1. Nodes are matched by id, not by pointer.
        const auto* node = dynamic_cast<const PageNodeAccessible*>(child);
        const AccessibleNode* here = this->node();
        return node != nullptr && here != nullptr ? int(here->children.indexOf(node->id())) : -1;
    }
    QString text(QAccessible::Text kind) const override
    {
        const AccessibleNode* here = node();
        if (here == nullptr)
            return {};
        switch (kind) {
        case QAccessible::Name:
            return here->name;
        case QAccessible::Description:
            return here->description;
        case QAccessible::Value:
            return here->value;
        default:
            return {};
        }
    }
    void setText(QAccessible::Text kind, const QString& text) override
    {
        if (kind == QAccessible::Value && can(AccessibleNode::SetText))
            m_owner->request(m_id, AccessibleNode::SetText, text);
    }
    QRect rect() const override
    {
        const AccessibleNode* here = node();
        QWidget* holder = m_owner ? m_owner->holder() : nullptr;
        if (here == nullptr || holder == nullptr)
            return {};
        // The tree's rectangles are relative to the layer, and Qt wants screen coordinates. With
        // the layer's corner at (100, 80), a 50 by 12 node at (10, 20) is reported at (110, 100),
        // its size unchanged.
        return {holder->mapToGlobal(here->rect.topLeft()), here->rect.size()};
    }
    QAccessible::Role role() const override
    {
        const AccessibleNode* here = node();
        return here != nullptr ? QAccessible::Role(here->role) : QAccessible::NoRole;
    }
    QAccessible::State state() const override
    {
        const AccessibleNode* here = node();
        if (here == nullptr) {
            QAccessible::State gone;
            gone.invalid = true;
            return gone;
        }
        QAccessible::State state = AccessibleNode::qtState(here->states);
        // The window's focus decides: the page's focused node has it only while the page has the window's.
        state.focused = m_owner->pageHasFocus() && m_owner->tree().focus() == m_id;
        // The node's own bits say nothing of the window here: a page whose layer is not on screen
        // has all its nodes invisible.
        QWidget* holder = m_owner->holder();
        if (holder == nullptr || !holder->isVisible())
            state.invisible = true;
        return state;
    }
    // What is offered follows the node's present bits, so the same object can gain or lose an
    // interface after an update.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        const AccessibleNode* here = node();
        if (here == nullptr)
            return nullptr;
        switch (type) {
        case QAccessible::ActionInterface:
            // The cast to the exact base matters: the bases lie at different addresses within the
            // object, and the caller turns the void pointer straight back into the interface it
            // asked for.
            return (here->actions & (AccessibleNode::Press | AccessibleNode::Focus | AccessibleNode::Increase |
                                     AccessibleNode::Decrease)) != 0
                       ? static_cast<QAccessibleActionInterface*>(this)
                       : nullptr;
        case QAccessible::TextInterface:
            return isText() ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
        case QAccessible::EditableTextInterface:
            return can(AccessibleNode::SetText) ? static_cast<QAccessibleEditableTextInterface*>(this) : nullptr;
        case QAccessible::ValueInterface:
            return here->ranged ? static_cast<QAccessibleValueInterface*>(this) : nullptr;
        default:
            return nullptr;
        }
    }

    // Actions.
    QStringList actionNames() const override
    {
        QStringList names;
        for (const auto& [bit, name] : offeredActions()) {
            if (can(bit))
                names.append(*name);
        }
        return names;
    }
    void doAction(const QString& actionName) override
    {
        for (const auto& [bit, name] : offeredActions()) {
            // A name that is unknown, or that the node does not offer now, does nothing.
            if (*name == actionName && can(bit))
                m_owner->request(m_id, bit);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // Text: an editable field's, or a piece of the page's text.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        const AccessibleNode* here = node();
        // The end is exclusive and equal offsets mean no selection: 3 and 7 give one selection of
        // four characters, 5 and 5 give none and 0, 0 here. selectionCount() uses the same test.
        const bool selected = here != nullptr && selectionIndex == 0 && here->selectionStart < here->selectionEnd;
        *startOffset = selected ? here->selectionStart : 0;
        *endOffset = selected ? here->selectionEnd : 0;
    }
    int selectionCount() const override
    {
        const AccessibleNode* here = node();
        return here != nullptr && here->selectionStart < here->selectionEnd ? 1 : 0;
    }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override
    {
        const AccessibleNode* here = node();
        return here != nullptr && !here->text.isEmpty() ? here->cursor : 0;
    }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override
    {
        const QString whole = content();
        // Offsets are clamped, and a negative end means the end of the text. For "hello", (2, -1)
        // gives "llo"; (4, 2) has its end raised to 4 and gives an empty string, so the length is
        // not negative.
        const int start = std::clamp(startOffset, 0, int(whole.size()));
        const int end = endOffset < 0 ? int(whole.size()) : std::clamp(endOffset, start, int(whole.size()));
        return whole.mid(start, end - start);
    }
    int characterCount() const override { return int(content().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    // The whole text is reported as a single run without attributes.
    QString attributes(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

    // Editing: the field's whole new text goes to the host.
    void deleteText(int startOffset, int endOffset) override { replaceText(startOffset, endOffset, QString()); }
    // An insertion replaces an empty range: "X" at offset 2 of "abc" gives "abXc".
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString& text) override
    {
        if (!can(AccessibleNode::SetText))
            return;
        QString whole = content();
        const int start = std::clamp(startOffset, 0, int(whole.size()));
        const int end = std::clamp(endOffset, start, int(whole.size()));
        // The edit is made on a copy: "hello world" with 0 to 5 replaced by "bye" sends "bye
        // world". The tree keeps the old text until a message from the host changes it.
        m_owner->request(m_id, AccessibleNode::SetText, whole.replace(start, end - start, text));
    }

    // A range's value.
    QVariant currentValue() const override { return rangeValue(&AccessibleNode::current); }
    void setCurrentValue(const QVariant& value) override
    {
        bool number = false;
        const double wanted = value.toDouble(&number);
        // A value that does not convert to a number is dropped, not sent as 0.
        if (number && can(AccessibleNode::SetValue))
            m_owner->request(m_id, AccessibleNode::SetValue, QString(), wanted);
    }
    QVariant maximumValue() const override { return rangeValue(&AccessibleNode::maximum); }
    QVariant minimumValue() const override { return rangeValue(&AccessibleNode::minimum); }
    QVariant minimumStepSize() const override { return rangeValue(&AccessibleNode::step); }

private:
    // Null both when the node has left the tree and when the owner is destroyed, so callers need
    // one test for the two cases.
    const AccessibleNode* node() const { return m_owner ? m_owner->tree().node(m_id) : nullptr; }
    bool can(quint32 action) const
    {
        const AccessibleNode* here = node();
        return here != nullptr && (here->actions & action) != 0;
    }
    bool isText() const
    {
        const AccessibleNode* here = node();
        return here != nullptr &&
               ((here->states & AccessibleNode::Editable) != 0 || here->role == QAccessible::StaticText);
    }
    // The string that offsets and counts refer to: an editable node's text, otherwise its name,
    // which is where static text has its words. Reading and editing must both use it, or their
    // offsets would not agree.
    QString content() const
    {
        const AccessibleNode* here = node();
        if (here == nullptr)
            return {};
        return (here->states & AccessibleNode::Editable) != 0 ? here->text : here->name;
    }
    // The member pointer picks which of the node's numbers to read. A node without a range gives
    // an invalid QVariant, which differs from a real 0.
    QVariant rangeValue(double AccessibleNode::*field) const
    {
        const AccessibleNode* here = node();
        return here != nullptr && here->ranged ? QVariant(here->*field) : QVariant();
    }

    QPointer<RemoteAccessibility> m_owner;
    quint32 m_id = 0;
};

QAccessibleInterface* PageLayerAccessible::childAt(int x, int y) const
{
    QAccessibleInterface* root = child(0);
    if (root == nullptr || !root->rect().contains(x, y))
        return QAccessibleWidget::childAt(x, y);
    return root;
}

void sendEvent(QAccessibleInterface* node, QAccessible::Event type)
{
    // Null is accepted so that callers can pass a lookup's result directly.
    if (node == nullptr)
        return;
    QAccessibleEvent event(node, type);
    QAccessible::updateAccessibility(&event);
}

} // namespace

// Both widgets must exist, as they are used here without a test. Later they are held weakly, so
// that either may be destroyed first.
RemoteAccessibility::RemoteAccessibility(QWidget* view, QWidget* still, Send send, std::function<void()> wake,
                                         QObject* parent)
    : QObject(parent), m_view(view), m_still(still), m_send(std::move(send)), m_wake(std::move(wake))
{
    QAccessible::installFactory(pageLayerFactory);
    QAccessible::installActivationObserver(this);
    for (QWidget* layer : {view, still}) {
        // Registered before the query below, because the factory refuses a widget it does not find
        // in layers().
        layers().insert(layer, this);
        layer->installEventFilter(this);
        // Made before it was ours (a screen reader asked early on): made again.
        QAccessibleInterface* made = QAccessible::queryAccessibleInterface(layer);
        if (made != nullptr && dynamic_cast<PageLayerAccessible*>(made) == nullptr) {
            // Qt caches one interface per object, and the factory is not asked again while the old
            // one stands. Deleting it by id lets the next query make the page's own kind.
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
            QAccessible::queryAccessibleInterface(layer);
        }
    }
    // An action waiting for the page is dropped when this runs out, so that it is not carried out
    // long after it was asked for.
    m_pendingBound.setSingleShot(true);
    connect(&m_pendingBound, &QTimer::timeout, this, [this] { m_pending.reset(); });
}

RemoteAccessibility::~RemoteAccessibility()
{
    QAccessible::removeActivationObserver(this);
    // The weak pointers to this object are still set here, since they are cleared later, in the
    // QObject destructor. Entries left null by other owners are swept out as well.
    for (auto it = layers().begin(); it != layers().end();) {
        if (it.value() == this || it.value().isNull())
            it = layers().erase(it);
        else
            ++it;
    }
    // Registered interfaces belong to Qt's cache, so they are deleted through their ids and not
    // directly.
    for (const QAccessible::Id id : std::as_const(m_interfaces))
        QAccessible::deleteAccessibleInterface(id);
}

QWidget* RemoteAccessibility::holder() const
{
    // isHidden() asks whether the view itself was hidden, not whether it is on screen: in a hidden
    // or minimised window the live page remains the holder. The result is null if the picture is
    // needed and already destroyed.
    return m_view && !m_view->isHidden() ? m_view.data() : m_still.data();
}

bool RemoteAccessibility::pageHasFocus() const
{
    // Focus on the still picture does not count, so no node is reported as focused while the page
    // rests.
    return m_view && !m_view->isHidden() && m_view->hasFocus();
}

QAccessibleInterface* RemoteAccessibility::nodeInterface(quint32 id)
{
    if (m_tree.node(id) == nullptr)
        return nullptr;
    // A missing entry gives 0, which Qt does not use as an id for a registered interface.
    QAccessible::Id made = m_interfaces.value(id);
    if (made == 0) {
        // Nodes have no QObject behind them, so they must be registered to get an id for events.
        // Qt owns the interface from here on.
        made = QAccessible::registerAccessibleInterface(new PageNodeAccessible(this, id));
        m_interfaces.insert(id, made);
    }
    return QAccessible::accessibleInterface(made);
}

void RemoteAccessibility::dropInterface(quint32 id)
{
    const QAccessible::Id made = m_interfaces.take(id);
    if (made != 0)
        QAccessible::deleteAccessibleInterface(made);
}

void RemoteAccessibility::asked()
{
    if (m_asked)
        return;
    // Not cleared again, so wanted() stays true from the first reading on, even if Qt later
    // reports accessibility as inactive.
    m_asked = true;
    tellWanted();
}

// The argument is not needed: wanted() asks Qt itself and takes m_asked into account too.
void RemoteAccessibility::accessibilityActiveChanged(bool)
{
    tellWanted();
}

void RemoteAccessibility::tellWanted()
{
    // Only a change from what the host last heard is sent. What happens before the host is ready
    // is caught up by the call in hostReady().
    if (!m_hostReady || wanted() == m_wantedSent)
        return;
    m_wantedSent = wanted();
    m_send(HostSchema::AccessibilityWanted, HostChannel::pack(m_wantedSent));
}

void RemoteAccessibility::hostReady()
{
    m_hostReady = true;
    m_expectReset = true;
    // A new host has been told nothing, which counts as not wanted. Cleared before tellWanted(),
    // so a wish told to the former host is sent again to this one.
    m_wantedSent = false;
    tellWanted();
}

void RemoteAccessibility::hostResting()
{
    m_hostReady = false;
    // Node ids in the kept tree mean nothing to the next host, so request() holds actions back
    // while this is set. An empty tree has no nodes to act on.
    m_stale = !m_tree.isEmpty();
}

void RemoteAccessibility::hostGone()
{
    m_hostReady = false;
    m_stale = false;
    // A waiting action is left alone here: a later tree or its time limit settles it.
    m_expectReset = true;
    if (m_tree.isEmpty())
        return;
    // Sent before the tree is cleared, as nodeInterface() gives null for a node the tree no longer
    // has.
    if (QAccessible::isActive())
        sendEvent(nodeInterface(m_tree.root()), QAccessible::ObjectDestroyed);
    m_tree.clear();
    for (const QAccessible::Id id : std::as_const(m_interfaces))
        QAccessible::deleteAccessibleInterface(id);
    m_interfaces.clear();
}

bool RemoteAccessibility::take(const QByteArray& payload, QString* problem)
{
    AccessibleNode::Update update;
    if (!AccessibleNode::Update::unpack(payload, &update, problem))
        return false;
    // After a rest the former host's tree is still here, and a partial change from a new host
    // would be applied to nodes that are not its own.
    if (m_expectReset && !update.reset) {
        *problem = QStringLiteral("木の全体より先に変更が来ました");
        return false;
    }
    AccessibleTree::Change change;
    // A refused message returns before any event is raised or anything is committed.
    if (!m_tree.prepare(update, &change, problem))
        return false;
    // The nodes that go are told of while they and their parents are still there.
    if (QAccessible::isActive()) {
        // A node nobody has met is passed as null, so that no interface is made merely to report
        // its end.
        for (const quint32 id : std::as_const(change.removedTops))
            sendEvent(m_interfaces.contains(id) ? nodeInterface(id) : nullptr, QAccessible::ObjectDestroyed);
    }
    m_tree.commit();
    // After the commit, so that the removal events above could still reach these interfaces.
    for (const quint32 id : std::as_const(change.removed))
        dropInterface(id);
    // The whole tree is now this host's own. This must come before retarget(), which does nothing
    // while the tree is stale.
    if (update.reset) {
        m_expectReset = false;
        m_stale = false;
    }
    notify(change);
    retarget();
    return true;
}

void RemoteAccessibility::notify(const AccessibleTree::Change& change)
{
    if (!QAccessible::isActive())
        return;
    for (const quint32 id : change.addedTops)
        sendEvent(nodeInterface(id), QAccessible::ObjectCreated);
    // Only the nodes a screen reader has met are told of; the others it reads as they are when it gets there.
    for (const AccessibleNode& before : change.before) {
        if (!m_interfaces.contains(before.id))
            continue;
        QAccessibleInterface* node = nodeInterface(before.id);
        // Relies on change.before listing only nodes that are still in the committed tree.
        const AccessibleNode& now = *m_tree.node(before.id);
        if (now.name != before.name)
            sendEvent(node, QAccessible::NameChanged);
        if (now.description != before.description)
            sendEvent(node, QAccessible::DescriptionChanged);
        if (now.ranged && now.current != before.current) {
            QAccessibleValueChangeEvent event(node, now.current);
            QAccessible::updateAccessibility(&event);
        }
        if ((now.states & AccessibleNode::Editable) != 0 && now.text != before.text) {
            // The change is told as the whole text replaced from offset 0: for "cat" becoming
            // "cart", "cat" removed and "cart" put in. A moved cursor gets its own event only
            // where the text stayed the same.
            QAccessibleTextUpdateEvent event(node, 0, before.text, now.text);
            QAccessible::updateAccessibility(&event);
        } else if ((now.states & AccessibleNode::Editable) != 0 && now.cursor != before.cursor) {
            QAccessibleTextCursorEvent event(node, now.cursor);
            QAccessible::updateAccessibility(&event);
        }
        // The exclusive or keeps the bits that differ: 0110 before and 0011 now give 0101. Qt's
        // event wants these changed states, not the new ones. Focus is left out because
        // tellFocus() reports it.
        const quint32 changed = (now.states ^ before.states) & ~AccessibleNode::Focused;
        if (changed != 0) {
            QAccessibleStateChangeEvent event(node, AccessibleNode::qtState(changed));
            QAccessible::updateAccessibility(&event);
        }
    }
    if (change.focusMoved)
        tellFocus();
}

// Reached both when the tree's focus moves and when the view gains the keyboard. It needs both
// conditions, so whichever comes second raises the event.
void RemoteAccessibility::tellFocus()
{
    if (pageHasFocus() && m_tree.focus() != 0)
        sendEvent(nodeInterface(m_tree.focus()), QAccessible::Focus);
}

void RemoteAccessibility::request(quint32 node, quint32 action, const QString& text, double value)
{
    const AccessibleNode* target = m_tree.node(node);
    // A text too long to cross is not typed, as a clipboard too long to cross is not pasted.
    const QByteArray asked = AccessibleNode::Request{node, action, text, value}.pack();
    if (target == nullptr || asked.isEmpty())
        return;
    // The node's path, role and name are kept in place of its id, which the next host will not
    // share. A later request replaces one already waiting.
    if (m_stale || !m_hostReady) {
        // The page rests, or its host is on its way: done to the node at the same place once the page is back.
        m_pending = Pending{m_tree.pathOf(node), target->role, target->name, action, text, value};
        // Covers the load and five seconds more: with a load bound of 30000 ms, the action lapses
        // after 35000 ms.
        m_pendingBound.start(loadBoundMs() + 5000);
        // With the live layer shown the page is already on its way, and no wake is needed.
        if (holder() == m_still && m_wake)
            m_wake();
        return;
    }
    // As a click would, what is done to the page gives it the keyboard.
    if (m_view && m_view->isVisible() && !m_view->hasFocus())
        m_view->setFocus(Qt::OtherFocusReason);
    m_send(HostSchema::AccessibilityAction, asked);
}

void RemoteAccessibility::retarget()
{
    // Tried after each accepted tree message, since the node may appear only in a later one.
    if (!m_pending || m_stale || !m_hostReady)
        return;
    const quint32 id = m_tree.atPath(m_pending->path);
    const AccessibleNode* found = m_tree.node(id);
    if (found == nullptr || found->role != m_pending->role || found->name != m_pending->name)
        return; // not there yet: the page is still on its way
    // Copied and cleared first, because request() may store a new waiting action and start the
    // timer again. Its arguments must not refer into the one being reset.
    const Pending pending = *m_pending;
    m_pending.reset();
    m_pendingBound.stop();
    request(id, pending.action, pending.text, pending.value);
}

bool RemoteAccessibility::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
        // After the window's own word that the page has the focus: which of its nodes has it.
        if (watched == m_view)
            QTimer::singleShot(0, this, &RemoteAccessibility::tellFocus);
        break;
    case QEvent::Show:
        // The tree moved to the layer now shown.
        if (!m_tree.isEmpty() && watched == holder())
            sendEvent(QAccessible::queryAccessibleInterface(static_cast<QWidget*>(watched)),
                      QAccessible::ObjectReorder);
        break;
    default:
        break;
    }
    // The filter only watches; the layers still get their events.
    return QObject::eventFilter(watched, event);
}
