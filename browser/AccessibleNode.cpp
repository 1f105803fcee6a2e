/*
 * Turns accessibility nodes, and requests for actions on them, into bytes and back, and Qt's
 * accessibility states into a bit mask and back. An Update is packed as a short header followed by
 * its nodes, and unpacking stops at the first node that problem() objects to or whose id has
 * already come. A Request is checked against its limits when it is packed. The bytes carry no
 * field names, so each writer and its reader must keep the same field order, types and stream
 * version.
 */
#include "browser/AccessibleNode.h"

#include <QDataStream>
#include <QIODevice>
#include <QMetaEnum>
#include <QSet>
#include <QtAlgorithms>

#include <cmath>

namespace {

// Ties the highest flag to the count in HostSchema: a count of 5 would need the last flag to be 1U
// << 4, which is 16. Changing the count alone stops the build.
static_assert(AccessibleNode::Invalid == 1U << (HostSchema::kNodeStates - 1), "a state for each bit that crosses");
static_assert(AccessibleNode::Decrease == 1U << (HostSchema::kNodeActions - 1), "an action for each bit that crosses");

// In the layout of HostSchema's AccessibilityTree.
QDataStream& writeNode(QDataStream& out, const AccessibleNode& node)
{
    // The rectangle goes out as corner and size, not as a QRect, which Qt would stream as two
    // corners. The number of children precedes their ids so that readNode knows how many to take.
    out << node.id << node.role << node.states << node.actions << node.name << node.description << node.value
        << node.text << node.cursor << node.selectionStart << node.selectionEnd << node.ranged << node.current
        << node.minimum << node.maximum << node.step << node.rect.topLeft() << node.rect.size()
        << quint32(node.children.size());
    for (const quint32 child : node.children)
        out << child;
    return out;
}

void readNode(QDataStream& in, AccessibleNode* node)
{
    QPoint place;
    QSize size;
    quint32 children = 0;
    in >> node->id >> node->role >> node->states >> node->actions >> node->name >> node->description >> node->value >>
        node->text >> node->cursor >> node->selectionStart >> node->selectionEnd >> node->ranged >> node->current >>
        node->minimum >> node->maximum >> node->step >> place >> size >> children;
    node->rect = QRect(place, size);
    node->children.resize(qsizetype(children));
    for (quint32& child : node->children)
        in >> child;
}

} // namespace

bool AccessibleNode::isKnownRole(qint32 role)
{
    // Both are enumerators of Qt's Role, so the lookup below would find a name for them; they are
    // ruled out first because neither says what a node is.
    if (role == QAccessible::NoRole || role == QAccessible::UserRole)
        return false;
    return QMetaEnum::fromType<QAccessible::Role>().valueToKey(role) != nullptr;
}

// States of Qt that have no line here are dropped. A new state needs a line both here and in
// qtState, or it is lost on one of the two ways.
quint32 AccessibleNode::statesOf(const QAccessible::State& state)
{
    quint32 bits = 0;
    const auto put = [&bits](bool on, State bit) {
        if (on)
            bits |= bit;
    };
    put(state.focusable, Focusable);
    put(state.focused, Focused);
    put(state.invisible, Invisible);
    put(state.offscreen, Offscreen);
    put(state.disabled, Disabled);
    put(state.checkable, Checkable);
    put(state.checked, Checked);
    put(state.checkStateMixed, Mixed);
    put(state.pressed, Pressed);
    put(state.readOnly, ReadOnly);
    put(state.editable, Editable);
    put(state.multiLine, MultiLine);
    put(state.passwordEdit, Password);
    put(state.selectable, Selectable);
    put(state.selected, Selected);
    put(state.multiSelectable, MultiSelectable);
    put(state.expandable, Expandable);
    put(state.expanded, Expanded);
    put(state.collapsed, Collapsed);
    put(state.linked, Linked);
    put(state.traversed, Traversed);
    put(state.hasPopup, HasPopup);
    put(state.busy, Busy);
    put(state.defaultButton, DefaultButton);
    put(state.modal, Modal);
    put(state.selectableText, SelectableText);
    put(state.searchEdit, SearchEdit);
    put(state.invalid, Invalid);
    return bits;
}

QAccessible::State AccessibleNode::qtState(quint32 states)
{
    // A new State starts with its flags cleared, so those without a bit in the mask stay false.
    QAccessible::State state;
    const auto has = [states](State bit) { return (states & bit) != 0; };
    state.focusable = has(Focusable);
    state.focused = has(Focused);
    state.invisible = has(Invisible);
    state.offscreen = has(Offscreen);
    state.disabled = has(Disabled);
    state.checkable = has(Checkable);
    state.checked = has(Checked);
    state.checkStateMixed = has(Mixed);
    state.pressed = has(Pressed);
    state.readOnly = has(ReadOnly);
    state.editable = has(Editable);
    state.multiLine = has(MultiLine);
    state.passwordEdit = has(Password);
    state.selectable = has(Selectable);
    state.selected = has(Selected);
    state.multiSelectable = has(MultiSelectable);
    state.expandable = has(Expandable);
    state.expanded = has(Expanded);
    state.collapsed = has(Collapsed);
    state.linked = has(Linked);
    state.traversed = has(Traversed);
    state.hasPopup = has(HasPopup);
    state.busy = has(Busy);
    state.defaultButton = has(DefaultButton);
    state.modal = has(Modal);
    state.selectableText = has(SelectableText);
    state.searchEdit = has(SearchEdit);
    state.invalid = has(Invalid);
    return state;
}

// Returns the first broken rule as a message, or an empty string when the node is consistent in
// itself.
QString AccessibleNode::problem() const
{
    if (!isKnownRole(role))
        return QStringLiteral("役割 %1 は Qt にありません").arg(role);
    // An action has to fit the node: SetText needs the Editable state, and SetValue needs a range.
    if (((actions & SetText) != 0 && (states & Editable) == 0) || ((actions & SetValue) != 0 && !ranged))
        return QStringLiteral("状態にない操作があります");
    // Positions lie between characters, so the end of the text counts: with 5 characters the
    // cursor may be 0 to 5. A selection from 2 to 2 is empty and allowed, one from 3 to 2 is not.
    if (cursor < 0 || cursor > text.size() || selectionStart < 0 || selectionStart > selectionEnd ||
        selectionEnd > text.size())
        return QStringLiteral("カーソルか選択がテキストの外です");
    // The numbers are looked at only for a ranged node; a minimum equal to the maximum passes if
    // current has that value too.
    if (ranged && (minimum > maximum || current < minimum || current > maximum))
        return QStringLiteral("値が範囲の外です");
    return {};
}

// Compares the same fields that writeNode sends, the order of the children included. A field added
// to the node belongs here as well, or a change in it alone would go unnoticed.
bool AccessibleNode::operator==(const AccessibleNode& other) const
{
    return id == other.id && role == other.role && states == other.states && actions == other.actions &&
           name == other.name && description == other.description && value == other.value && text == other.text &&
           cursor == other.cursor && selectionStart == other.selectionStart && selectionEnd == other.selectionEnd &&
           ranged == other.ranged && current == other.current && minimum == other.minimum && maximum == other.maximum &&
           step == other.step && rect == other.rect && children == other.children;
}

QByteArray AccessibleNode::Update::pack() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Fixes the encoding whatever Qt the program runs with; unpack has to name the same version.
    out.setVersion(QDataStream::Qt_6_4);
    out << reset << root << focus << quint32(nodes.size());
    for (const AccessibleNode& node : nodes)
        writeNode(out, node);
    return bytes;
}

// Fills the update in place, so after a false return it holds a partly read batch and should not
// be used. With no nodes the loop does not run, and problem keeps what it held before the call.
bool AccessibleNode::Update::unpack(const QByteArray& payload, Update* update, QString* problem)
{
    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 count = 0;
    in >> update->reset >> update->root >> update->focus >> count;
    update->nodes.resize(qsizetype(count));
    QSet<quint32> ids;
    for (AccessibleNode& node : update->nodes) {
        readNode(in, &node);
        *problem = node.problem();
        if (!problem->isEmpty())
            return false;
        if (ids.contains(node.id)) {
            *problem = QStringLiteral("同じノードが二度あります");
            return false;
        }
        ids.insert(node.id);
    }
    return true;
}

QByteArray AccessibleNode::Request::pack() const
{
    // An empty result means the request cannot be sent; a packed one always has bytes. The finite
    // test is needed for NaN, which compares false with the limit and would get past the last
    // condition.
    if (text.size() > HostSchema::kLongestInputText || !std::isfinite(value) ||
        std::abs(value) > double(HostSchema::kLargestValue))
        return {};
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    // The action crosses as the position of its bit, not as the mask: 8 is sent as 3, and unpack
    // makes 1U << 3 of it. Were several bits set, just the lowest would be sent.
    out << node << qint32(qCountTrailingZeroBits(action)) << text << value;
    return bytes;
}

AccessibleNode::Request AccessibleNode::Request::unpack(const QByteArray& payload)
{
    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_6_4);
    Request request;
    qint32 action = 0;
    in >> request.node >> action >> request.text >> request.value;
    request.action = 1U << action;
    return request;
}
