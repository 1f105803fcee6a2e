#include "browser/AccessibleNode.h"

#include <QDataStream>
#include <QIODevice>
#include <QMetaEnum>
#include <QSet>

#include <cmath>

namespace {

bool isPlace(int coordinate)
{
    return coordinate >= -AccessibleNode::kFarthest && coordinate <= AccessibleNode::kFarthest;
}

bool isSize(int extent)
{
    return extent >= 0 && extent <= AccessibleNode::kFarthest;
}

QDataStream& writeNode(QDataStream& out, const AccessibleNode& node)
{
    out << node.id << node.role << node.states << node.actions << node.name << node.description << node.value
        << node.text << node.cursor << node.selectionStart << node.selectionEnd << node.ranged;
    if (node.ranged)
        out << node.current << node.minimum << node.maximum << node.step;
    out << node.rect << quint32(node.children.size());
    for (const quint32 child : node.children)
        out << child;
    return out;
}

// Read field by field, so that a count is checked before anything is made for it.
bool readNode(QDataStream& in, AccessibleNode* node)
{
    in >> node->id >> node->role >> node->states >> node->actions >> node->name >> node->description >> node->value >>
        node->text >> node->cursor >> node->selectionStart >> node->selectionEnd >> node->ranged;
    if (node->ranged)
        in >> node->current >> node->minimum >> node->maximum >> node->step;
    quint32 children = 0;
    in >> node->rect >> children;
    if (children > quint32(AccessibleNode::kMostNodes))
        return false;
    node->children.reserve(qsizetype(children));
    for (quint32 i = 0; i < children && in.status() == QDataStream::Ok; ++i) {
        quint32 child = 0;
        in >> child;
        node->children.append(child);
    }
    return in.status() == QDataStream::Ok;
}

} // namespace

bool AccessibleNode::isKnownRole(qint32 role)
{
    if (role == QAccessible::NoRole || role == QAccessible::UserRole)
        return false;
    return QMetaEnum::fromType<QAccessible::Role>().valueToKey(role) != nullptr;
}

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

QString AccessibleNode::problem() const
{
    if (id == 0)
        return QStringLiteral("ノード番号が 0 です");
    if (!isKnownRole(role))
        return QStringLiteral("役割が範囲外です");
    if ((states & ~kKnownStates) != 0)
        return QStringLiteral("状態が範囲外です");
    if ((actions & ~kKnownActions) != 0 || ((actions & SetText) != 0 && (states & Editable) == 0) ||
        ((actions & SetValue) != 0 && !ranged))
        return QStringLiteral("操作が範囲外です");
    for (const QString* field : {&name, &description, &value, &text}) {
        if (field->size() > kLongestText)
            return QStringLiteral("テキストが長すぎます");
    }
    if (cursor < 0 || cursor > text.size() || selectionStart < 0 || selectionStart > selectionEnd ||
        selectionEnd > text.size())
        return QStringLiteral("カーソルか選択がテキストの外です");
    if (ranged && (!std::isfinite(current) || !std::isfinite(minimum) || !std::isfinite(maximum) ||
                   !std::isfinite(step) || minimum > maximum || current < minimum || current > maximum || step < 0))
        return QStringLiteral("値が範囲外です");
    if (!isPlace(rect.x()) || !isPlace(rect.y()) || !isSize(rect.width()) || !isSize(rect.height()))
        return QStringLiteral("位置か大きさが範囲外です");
    return {};
}

bool AccessibleNode::operator==(const AccessibleNode& other) const
{
    return id == other.id && role == other.role && states == other.states && actions == other.actions &&
           name == other.name && description == other.description && value == other.value && text == other.text &&
           cursor == other.cursor && selectionStart == other.selectionStart && selectionEnd == other.selectionEnd &&
           ranged == other.ranged &&
           (!ranged ||
            (current == other.current && minimum == other.minimum && maximum == other.maximum && step == other.step)) &&
           rect == other.rect && children == other.children;
}

QByteArray AccessibleNode::Update::pack() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << reset << root << focus << quint32(nodes.size());
    for (const AccessibleNode& node : nodes)
        writeNode(out, node);
    return bytes;
}

bool AccessibleNode::Update::unpack(const QByteArray& payload, Update* update, QString* problem)
{
    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 count = 0;
    in >> update->reset >> update->root >> update->focus >> count;
    if (in.status() != QDataStream::Ok) {
        *problem = QStringLiteral("読めない形です");
        return false;
    }
    if (count > quint32(kMostNodes)) {
        *problem = QStringLiteral("一度に送られたノードが多すぎます");
        return false;
    }
    update->nodes.clear();
    update->nodes.reserve(qsizetype(count));
    QSet<quint32> ids;
    qint64 characters = 0;
    for (quint32 i = 0; i < count; ++i) {
        AccessibleNode node;
        if (!readNode(in, &node)) {
            *problem = QStringLiteral("読めない形です");
            return false;
        }
        *problem = node.problem();
        if (!problem->isEmpty())
            return false;
        if (ids.contains(node.id)) {
            *problem = QStringLiteral("同じノードが二度あります");
            return false;
        }
        ids.insert(node.id);
        characters += node.characters();
        if (characters > kMostCharacters) {
            *problem = QStringLiteral("テキストの合計が多すぎます");
            return false;
        }
        update->nodes.append(std::move(node));
    }
    if (!in.atEnd()) {
        *problem = QStringLiteral("余分なバイトがあります");
        return false;
    }
    return true;
}

QByteArray AccessibleNode::Request::pack() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << node << action << text << value;
    return bytes;
}

bool AccessibleNode::Request::unpack(const QByteArray& payload, Request* request)
{
    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_6_4);
    in >> request->node >> request->action >> request->text >> request->value;
    // One action, named by one bit.
    const bool oneAction = request->action != 0 && (request->action & (request->action - 1)) == 0 &&
                           (request->action & ~kKnownActions) == 0;
    return in.status() == QDataStream::Ok && in.atEnd() && request->node != 0 && oneAction &&
           request->text.size() <= kLongestInput && std::isfinite(request->value);
}
