#include "browser/host/PageAccessibility.h"

#include "browser/channel/HostChannel.h"
#include "browser/channel/HostInput.h"
#include "browser/channel/HostSchema.h"

#include <QAccessible>
#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// After a change, the tree is read this long after it (the engine brings its tree up to date a little after
// the frame), and again later for what came after.
constexpr int kReadAfterMs[] = {100, 400, 1200, 3000};
// Reading a large tree for every frame of an animation would cost more than the page: never more than a
// tenth of the time.
constexpr int kCostShare = 10;
// How long an action waits for the page to get there (the focus on its node, a value's step).
constexpr int kActionWaitMs = 1000;
constexpr int kActionPollMs = 10;
constexpr int kMostSteps = 200;

// Roles a click activates: pressed from the window, the node is clicked (a link is followed by its key, as it
// may wrap across lines, where a click at its middle could land between them).
bool isPressable(int role)
{
    switch (role) {
    case QAccessible::Link:
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::PageTab:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
        return true;
    default:
        return false;
    }
}

QString bounded(const QString& text)
{
    return text.size() > HostSchema::kLongestNodeText ? text.left(HostSchema::kLongestNodeText) : text;
}

int clampPlace(int coordinate)
{
    return std::clamp(coordinate, -HostSchema::kFarthest, HostSchema::kFarthest);
}

// A range's number as it crosses: finite, and cut to the bound either way.
double number(const QVariant& value)
{
    bool ok = false;
    const double found = value.toDouble(&ok);
    const auto largest = double(HostSchema::kLargestValue);
    return ok && std::isfinite(found) ? std::clamp(found, -largest, largest) : 0;
}

} // namespace

PageAccessibility::PageAccessibility(QWidget* top, QWidget* view, Send send, Send perform)
    : m_top(top), m_view(view), m_send(std::move(send)), m_perform(std::move(perform))
{
    m_readTimer.setSingleShot(true);
    connect(&m_readTimer, &QTimer::timeout, this, &PageAccessibility::read);
    m_actionTimer.setInterval(kActionPollMs);
    connect(&m_actionTimer, &QTimer::timeout, this, [this] {
        if (m_waitFor && m_waitFor()) {
            m_actionTimer.stop();
            const std::function<void()> then = std::move(m_then);
            m_waitFor = nullptr;
            then();
        } else if (m_waiting.hasExpired(kActionWaitMs)) {
            m_actionTimer.stop();
            m_waitFor = nullptr;
            m_then = nullptr;
        }
    });
}

PageAccessibility::~PageAccessibility()
{
    if (m_wanted)
        QAccessible::setActive(false);
}

void PageAccessibility::onMessage(quint32 kind, const QByteArray& payload)
{
    if (kind == HostSchema::AccessibilityWanted) {
        bool wanted = false;
        if (HostChannel::unpack(payload, wanted))
            setWanted(wanted);
        return;
    }
    if (kind == HostSchema::AccessibilityAction && m_wanted)
        act(AccessibleNode::Request::unpack(payload));
}

void PageAccessibility::setWanted(bool wanted)
{
    if (wanted == m_wanted)
        return;
    m_wanted = wanted;
    // The engine builds its tree while accessibility is on, and only then.
    QAccessible::setActive(wanted);
    m_reset = true;
    m_sent.clear();
    m_sentRoot = 0;
    m_sentFocus = 0;
    if (wanted)
        pageChanged();
    else
        m_readTimer.stop();
}

void PageAccessibility::pageChanged()
{
    if (!m_wanted)
        return;
    m_sinceChange.start();
    m_step = 0;
    const int gather = std::max(kReadAfterMs[0], int(m_lastReadNs * kCostShare / 1000000));
    if (!m_readTimer.isActive() || m_readTimer.remainingTime() > gather)
        m_readTimer.start(gather);
}

void PageAccessibility::read()
{
    // Later reads of the same change, each at its time after it.
    const qint64 since = m_sinceChange.elapsed();
    while (m_step < int(std::size(kReadAfterMs)) && kReadAfterMs[m_step] <= since)
        ++m_step;
    if (m_step < int(std::size(kReadAfterMs)))
        m_readTimer.start(int(kReadAfterMs[m_step] - since));

    QElapsedTimer cost;
    cost.start();
    QAccessibleInterface* view = m_view ? QAccessible::queryAccessibleInterface(m_view) : nullptr;
    QAccessibleInterface* document = view != nullptr && view->childCount() > 0 ? view->child(0) : nullptr;
    if (document == nullptr || !document->isValid())
        return;
    QList<AccessibleNode> nodes;
    qint64 characters = 0;
    m_walked.clear();
    const quint32 root = visit(document, 1, nodes, characters);
    // The page's focus is on the last node in the order of the page that says it has it: the deepest.
    quint32 focus = 0;
    for (const AccessibleNode& node : std::as_const(nodes)) {
        if ((node.states & AccessibleNode::Focused) != 0)
            focus = node.id;
    }
    AccessibleNode::Update update;
    update.reset = m_reset;
    update.root = root;
    update.focus = focus;
    for (const AccessibleNode& node : std::as_const(nodes)) {
        const auto sent = m_sent.constFind(node.id);
        if (m_reset || sent == m_sent.cend() || *sent != node)
            update.nodes.append(node);
    }
    m_lastReadNs = cost.nsecsElapsed();
    if (!m_reset && update.nodes.isEmpty() && root == m_sentRoot && focus == m_sentFocus)
        return;
    QHash<quint32, AccessibleNode> sent;
    sent.reserve(nodes.size());
    for (const AccessibleNode& node : std::as_const(nodes))
        sent.insert(node.id, node);
    m_sent = std::move(sent);
    m_sentRoot = root;
    m_sentFocus = focus;
    m_reset = false;
    m_send(HostSchema::AccessibilityTree, update.pack());
}

quint32 PageAccessibility::visit(QAccessibleInterface* node, int depth, QList<AccessibleNode>& nodes,
                                 qint64& characters)
{
    // Past the bounds, the rest of the page is left out: what the window gets is the page's beginning.
    if (node == nullptr || !node->isValid() || nodes.size() >= HostSchema::kMostNodes)
        return 0;
    AccessibleNode record = recordOf(node);
    if (characters + record.characters() > HostSchema::kMostTreeCharacters)
        return 0;
    // The engine's tree is a tree; a node met twice is left where it was first.
    if (m_walked.contains(record.id))
        return 0;
    m_walked.insert(record.id);
    characters += record.characters();
    const qsizetype at = nodes.size();
    nodes.append(std::move(record));
    if (depth < AccessibleNode::kDeepest) {
        const int count = node->childCount();
        for (int i = 0; i < count; ++i) {
            const quint32 child = visit(node->child(i), depth + 1, nodes, characters);
            if (child != 0)
                nodes[at].children.append(child);
        }
    }
    return nodes.at(at).id;
}

AccessibleNode PageAccessibility::recordOf(QAccessibleInterface* node) const
{
    AccessibleNode record;
    record.id = QAccessible::uniqueId(node);
    record.role = AccessibleNode::isKnownRole(node->role()) ? qint32(node->role()) : qint32(QAccessible::Client);
    record.states = AccessibleNode::statesOf(node->state()) & AccessibleNode::kKnownStates;
    record.name = bounded(node->text(QAccessible::Name));
    record.description = bounded(node->text(QAccessible::Description));
    record.value = bounded(node->text(QAccessible::Value));
    const bool focusable = (record.states & AccessibleNode::Focusable) != 0;
    const bool writable =
        (record.states & AccessibleNode::ReadOnly) == 0 && (record.states & AccessibleNode::Disabled) == 0;
    if (focusable)
        record.actions |= AccessibleNode::Focus;
    if (isPressable(record.role))
        record.actions |= AccessibleNode::Press;
    if ((record.states & AccessibleNode::Editable) != 0) {
        if (QAccessibleTextInterface* text = node->textInterface()) {
            const int count = text->characterCount();
            record.text = bounded(text->text(0, count));
            record.cursor = std::clamp(text->cursorPosition(), 0, int(record.text.size()));
            if (text->selectionCount() > 0) {
                int start = 0;
                int end = 0;
                text->selection(0, &start, &end);
                record.selectionStart = std::clamp(std::min(start, end), 0, int(record.text.size()));
                record.selectionEnd = std::clamp(std::max(start, end), 0, int(record.text.size()));
            }
            // Replacing a text the window got only in part would lose the rest.
            if (count == record.text.size() && focusable && writable)
                record.actions |= AccessibleNode::SetText;
        }
    }
    if (QAccessibleValueInterface* value = node->valueInterface()) {
        record.ranged = true;
        record.minimum = number(value->minimumValue());
        record.maximum = std::max(record.minimum, number(value->maximumValue()));
        record.current = std::clamp(number(value->currentValue()), record.minimum, record.maximum);
        record.step = std::max(0.0, number(value->minimumStepSize()));
        if (focusable && writable)
            record.actions |= AccessibleNode::SetValue | AccessibleNode::Increase | AccessibleNode::Decrease;
    }
    const QRect place = node->rect().translated(-m_top->mapToGlobal(QPoint(0, 0)));
    record.rect =
        QRect(clampPlace(place.x()), clampPlace(place.y()), std::clamp(place.width(), 0, HostSchema::kFarthest),
              std::clamp(place.height(), 0, HostSchema::kFarthest));
    return record;
}

void PageAccessibility::act(const AccessibleNode::Request& request)
{
    // Only a node the window was told of, and only what it was told can be done to it.
    const auto sent = m_sent.constFind(request.node);
    QAccessibleInterface* node = QAccessible::accessibleInterface(request.node);
    if (sent == m_sent.cend() || (sent->actions & request.action) == 0 || node == nullptr || !node->isValid())
        return;
    // A later action replaces one still waiting.
    m_actionTimer.stop();
    m_waitFor = nullptr;
    m_then = nullptr;
    // The keys go where the page's focus is; a window that is not active has not said so.
    QWidget* focused = QApplication::focusWidget();
    if (m_view && (focused == nullptr || !m_view->isAncestorOf(focused)))
        m_perform(HostSchema::FocusIn, HostChannel::pack(qint32(Qt::OtherFocusReason)));
    const quint32 id = request.node;
    const qint32 role = sent->role;
    const bool focusable = (sent->actions & AccessibleNode::Focus) != 0;
    switch (request.action) {
    case AccessibleNode::Focus:
        whenFocused(id, [] {});
        break;
    case AccessibleNode::Press:
        if (!focusable) {
            clickAt(node);
            break;
        }
        whenFocused(id, [this, id, role] {
            if (role == QAccessible::Link) {
                key(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
                return;
            }
            // Focused, it is in sight, at the place it has now.
            if (QAccessibleInterface* target = QAccessible::accessibleInterface(id))
                clickAt(target);
        });
        break;
    case AccessibleNode::SetText: {
        const QString text = request.text;
        whenFocused(id, [this, text] {
            key(Qt::Key_A, Qt::ControlModifier, QString(QChar(1)));
            if (text.isEmpty()) {
                key(Qt::Key_Delete);
                return;
            }
            // Typed as an input method commits a text: whole, in one event.
            QInputMethodEvent typed;
            typed.setCommitString(text);
            m_perform(HostSchema::InputMethod, HostInput::encodeInputMethod(typed));
        });
        break;
    }
    case AccessibleNode::SetValue: {
        const double target = request.value;
        whenFocused(id, [this, id, target] { stepTowards(id, target, kMostSteps); });
        break;
    }
    case AccessibleNode::Increase:
    case AccessibleNode::Decrease: {
        const int arrow = request.action == AccessibleNode::Increase ? Qt::Key_Up : Qt::Key_Down;
        whenFocused(id, [this, arrow] { key(arrow); });
        break;
    }
    default:
        break;
    }
}

void PageAccessibility::whenFocused(quint32 node, std::function<void()> then)
{
    const auto focused = [node] {
        QAccessibleInterface* found = QAccessible::accessibleInterface(node);
        return found != nullptr && found->isValid() && found->state().focused;
    };
    if (focused()) {
        then();
        return;
    }
    QAccessibleInterface* found = QAccessible::accessibleInterface(node);
    if (found != nullptr && found->actionInterface() != nullptr)
        found->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    m_waitFor = focused;
    m_then = std::move(then);
    m_waiting.start();
    m_actionTimer.start();
}

void PageAccessibility::key(int key, Qt::KeyboardModifiers modifiers, const QString& text)
{
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        const QKeyEvent event(type, key, modifiers, text);
        m_perform(HostSchema::Input, HostInput::encode(&event));
    }
}

void PageAccessibility::clickAt(QAccessibleInterface* node)
{
    const QPoint at = node->rect().center() - m_top->mapToGlobal(QPoint(0, 0));
    if (!m_top->rect().contains(at))
        return;
    const QPointF global = m_top->mapToGlobal(QPointF(at));
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const QMouseEvent event(type, QPointF(at), global, Qt::LeftButton,
                                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        m_perform(HostSchema::Input, HostInput::encode(&event));
    }
}

void PageAccessibility::stepTowards(quint32 node, double target, int stepsLeft)
{
    // The engine sets no value from outside: the keys move it, a step at a time, until it is there or stops.
    QAccessibleInterface* found = QAccessible::accessibleInterface(node);
    QAccessibleValueInterface* value = found != nullptr ? found->valueInterface() : nullptr;
    if (value == nullptr || stepsLeft <= 0)
        return;
    const double before = number(value->currentValue());
    if (before == target)
        return;
    const bool up = target > before;
    key(up ? Qt::Key_Up : Qt::Key_Down);
    m_waitFor = [node, before] {
        QAccessibleInterface* now = QAccessible::accessibleInterface(node);
        return now != nullptr && now->valueInterface() != nullptr &&
               number(now->valueInterface()->currentValue()) != before;
    };
    m_then = [this, node, target, stepsLeft, up] {
        QAccessibleInterface* now = QAccessible::accessibleInterface(node);
        if (now == nullptr || now->valueInterface() == nullptr)
            return;
        const double reached = number(now->valueInterface()->currentValue());
        // Past it, or there: as near as its steps allow.
        if ((up && reached < target) || (!up && reached > target))
            stepTowards(node, target, stepsLeft - 1);
    };
    m_waiting.start();
    m_actionTimer.start();
}
