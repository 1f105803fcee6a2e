#pragma once

#include "browser/channel/HostSchema.h"

#include <QAccessible>
#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>

// One node of the page's accessibility tree as the page host sends it to the window: what a screen reader asks
// of it, in a form of the program's own. The bounds of each of its fields are the channel's
// (HostSchema: AccessibilityTree), checked as the message arrives; what is checked here is that a record holds
// together.
struct AccessibleNode
{
    // What a screen reader is told of a node, as bits.
    enum State : quint32 {
        Focusable = 1U << 0,
        Focused = 1U << 1,
        Invisible = 1U << 2,
        Offscreen = 1U << 3,
        Disabled = 1U << 4,
        Checkable = 1U << 5,
        Checked = 1U << 6,
        Mixed = 1U << 7,
        Pressed = 1U << 8,
        ReadOnly = 1U << 9,
        Editable = 1U << 10,
        MultiLine = 1U << 11,
        Password = 1U << 12,
        Selectable = 1U << 13,
        Selected = 1U << 14,
        MultiSelectable = 1U << 15,
        Expandable = 1U << 16,
        Expanded = 1U << 17,
        Collapsed = 1U << 18,
        Linked = 1U << 19,
        Traversed = 1U << 20,
        HasPopup = 1U << 21,
        Busy = 1U << 22,
        DefaultButton = 1U << 23,
        Modal = 1U << 24,
        SelectableText = 1U << 25,
        SearchEdit = 1U << 26,
        Invalid = 1U << 27,
    };
    static constexpr quint32 kKnownStates = (1U << HostSchema::kNodeStates) - 1;

    // What can be done to it from the window.
    enum Action : quint32 {
        Press = 1U << 0,    // as a click: a link followed, a button pressed, a box ticked
        Focus = 1U << 1,    // the keyboard's focus
        SetText = 1U << 2,  // the field's whole text replaced; only where the host sent that text whole
        SetValue = 1U << 3, // a range's value (a slider, a number field)
        Increase = 1U << 4,
        Decrease = 1U << 5,
    };
    static constexpr quint32 kKnownActions = (1U << HostSchema::kNodeActions) - 1;

    // The tree is no deeper than this, counted from its root as 1.
    static constexpr int kDeepest = 64;

    quint32 id = 0; // never 0; unique while the node lives
    qint32 role = QAccessible::NoRole;
    quint32 states = 0;
    quint32 actions = 0;
    QString name;
    QString description;
    QString value;
    QString text;      // an editable field's text
    qint32 cursor = 0; // in text
    qint32 selectionStart = 0;
    qint32 selectionEnd = 0; // equal to the start: nothing selected
    bool ranged = false;     // a slider, a number field: the four numbers below mean something (0 otherwise)
    double current = 0;
    double minimum = 0;
    double maximum = 0;
    double step = 0;
    QRect rect; // in the page, logical pixels from its top left corner
    QList<quint32> children;

    // A role of Qt's that a node may have.
    static bool isKnownRole(qint32 role);
    // The node's states as Qt's, and Qt's as the node's.
    static quint32 statesOf(const QAccessible::State& state);
    static QAccessible::State qtState(quint32 states);

    // Why the record does not hold together (a role Qt has not, an action its states do not allow, a cursor or a
    // selection outside its text, a value outside its range), or empty when it does.
    QString problem() const;
    qint64 characters() const { return name.size() + description.size() + value.size() + text.size(); }

    bool operator==(const AccessibleNode& other) const;
    bool operator!=(const AccessibleNode& other) const { return !(*this == other); }

    // The tree's change as one message: the records that are new or changed, the root and the focused node.
    // Whatever the root no longer reaches is gone. A reset starts from nothing.
    struct Update
    {
        bool reset = false;
        quint32 root = 0;
        quint32 focus = 0; // 0: no node of the page has the focus
        QList<AccessibleNode> nodes;

        QByteArray pack() const;
        // Of a payload that passed the channel's check: false, with the reason, for a record that does not hold
        // together or one node sent twice.
        static bool unpack(const QByteArray& payload, Update* update, QString* problem);
    };

    // What the window asks the host to do to a node: one action (it crosses as the number of its bit), with the
    // text or value it sets.
    struct Request
    {
        quint32 node = 0;
        quint32 action = 0;
        QString text;
        double value = 0;

        // Empty for one the channel would not carry: a text or a value past its bounds.
        QByteArray pack() const;
        // Of a payload that passed the channel's check.
        static Request unpack(const QByteArray& payload);
    };
};
